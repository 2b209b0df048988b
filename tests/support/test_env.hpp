// Small helpers every test suite uses.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

namespace vdm::test {

// A fresh temporary folder, removed with everything in it when it goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

void write_file(const std::filesystem::path& p, const std::string& bytes);
std::string read_file(const std::filesystem::path& p);

// Looks at `holds` every millisecond until it is true (true) or `limit` has
// passed (false): for a state nothing announces.
bool wait_until_holds(const std::function<bool()>& holds,
                      std::chrono::milliseconds limit = std::chrono::seconds(30));

// Sets an environment variable for one scope, restoring the old value after.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value null: unset
  ~ScopedEnv();

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

}  // namespace vdm::test
