/*
 * Scans /proc for a process other than this one whose executable link or any open descriptor
 * resolves to the same device and inode as the file. Matching by stat rather than by path means
 * hard links and other names of the file count too.
 */
#include "support/held_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <system_error>

namespace vdm::test {

namespace fs = std::filesystem;

namespace {

bool same_file(const fs::path& link, const struct stat& want) {
  struct stat st {};
  return ::stat(link.c_str(), &st) == 0 && st.st_dev == want.st_dev && st.st_ino == want.st_ino;
}

// An iteration error, such as a process that has exited or a folder this user may not read, ends
// that process's scan as "not holding".
bool holds(const fs::path& proc, const struct stat& want) {
  if (same_file(proc / "exe", want)) return true;
  std::error_code ec;
  for (fs::directory_iterator fd(proc / "fd", ec), end; !ec && fd != end; fd.increment(ec))
    if (same_file(fd->path(), want)) return true;
  return false;
}

}  // namespace

bool held_by_another_process(const fs::path& file) {
  struct stat want {};
  if (::stat(file.c_str(), &want) != 0) return false;
  const std::string self = std::to_string(::getpid());
  std::error_code ec;
  for (fs::directory_iterator p("/proc", ec), end; !ec && p != end; p.increment(ec)) {
    const std::string name = p->path().filename();
    // Skips this process and every entry whose name is not all digits, such as "self".
    if (name == self || name.find_first_not_of("0123456789") != std::string::npos) continue;
    if (holds(p->path(), want)) return true;
  }
  return false;
}

}  // namespace vdm::test
