/*
 * Helpers that tests share. TempDir makes a unique folder with mkdtemp and removes it recursively
 * when it goes, using error_code overloads so the destructor never throws. write_file and
 * read_file move a whole file's bytes, and ScopedEnv saves and restores one environment variable.
 * wait_until_holds polls a condition.
 */
#include "support/test_env.hpp"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace vdm::test {

TempDir::TempDir() {
  // mkdtemp replaces the trailing XXXXXX in place, so it needs the string's writable buffer.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vdm-test-XXXXXX").string();
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Gives the owner full rights on the top folder first, so remove_all can still delete from a
  // folder a test made read-only.
  std::filesystem::permissions(path_, std::filesystem::perms::owner_all,
                               std::filesystem::perm_options::add, ec);
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Checked after the write, so a failed open and a failed write both throw.
  if (!f) throw std::runtime_error("write failed: " + p.string());
}

// Gives an empty string, with no error, when the file cannot be opened.
std::string read_file(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  if (const char* v = std::getenv(name)) {
    had_ = true;
    // Copied because a later setenv may invalidate the pointer getenv returned.
    old_ = v;
  }
  if (value)
    setenv(name, value, 1);
  else
    unsetenv(name);
}

ScopedEnv::~ScopedEnv() {
  if (had_)
    setenv(name_.c_str(), old_.c_str(), 1);
  else
    unsetenv(name_.c_str());
}

bool wait_until_holds(const std::function<bool()>& holds, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  // The condition is checked before the deadline, so one that already holds returns true even with
  // a zero limit.
  while (!holds()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

}  // namespace vdm::test
