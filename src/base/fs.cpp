/*
 * Wraps POSIX calls as small file helpers that report failure as the system's error text and never
 * throw. Reads and writes retry on EINTR and loop until the whole buffer is done; write_replace
 * builds on write_whole_file and then renames. free_room asks statvfs and walks up to the nearest
 * existing ancestor, and the remaining helpers convert a Unix time to Windows file time, sort an
 * errno as a held file and read a UTF-8-checked environment variable.
 */
#include "base/fs.hpp"

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include "base/json.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int err) {
  return error_text(std::error_code(err, std::generic_category()));
}

// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::int64_t kEpochSeconds = 11644473600;

}  // namespace

std::string error_text(const std::error_code& ec) { return ec.message(); }

Result<std::string, std::string> read_whole_file(const fs::path& p) {
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(errno_text(errno));
  std::string out;
  struct stat st {};
  // The size only reserves capacity; the loop below reads until read gives 0, so a file that grows
  // meanwhile, or one that reports size 0, is still read whole.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
    out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

Status<std::string> write_whole_file(const fs::path& p, std::string_view bytes) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return fail(errno_text(errno));
  const char* data = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    // A short write is not an error: data and left advance by what was written and the loop writes
    // the rest.
    ssize_t n = ::write(fd, data, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return fail(errno_text(err));
    }
    data += n;
    left -= static_cast<std::size_t>(n);
  }
  // close reports deferred write errors (full disk on network file systems).
  if (::close(fd) != 0) return fail(errno_text(errno));
  return Unit{};
}

Status<std::string> write_replace(const fs::path& target, const fs::path& tmp,
                                  std::string_view bytes) {
  // tmp is written and closed before the rename, so only a complete file is ever renamed over
  // target; a failed write returns before target is touched.
  auto w = write_whole_file(tmp, bytes);
  if (!w) return w;
  std::error_code ec;
  fs::rename(tmp, target, ec);
  if (ec) return fail(error_text(ec));
  return Unit{};
}

std::uint64_t windows_file_time(std::int64_t sec, std::int64_t nsec) {
  // Example: sec 0, nsec 0 gives s = 11644473600, times 10,000,000 = 116444736000000000; nsec /
  // 100 truncates, so 150 ns adds 1.
  std::int64_t s = sec + kEpochSeconds;
  if (s < 0) return 0;
  return static_cast<std::uint64_t>(s) * 10'000'000u + static_cast<std::uint64_t>(nsec / 100);
}

Result<FreeRoom, std::string> free_room(const fs::path& p) {
  std::error_code ec;
  // An empty path asks about the working folder; a relative one is made absolute first, so the
  // walk up below can end at "/".
  fs::path probe = p.empty() ? fs::current_path(ec) : fs::absolute(p, ec);
  if (ec) return fail(error_text(ec));
  for (;;) {
    struct statvfs sv {};
    if (::statvfs(probe.c_str(), &sv) == 0) {
      FreeRoom room;
      room.bytes =
          static_cast<std::uint64_t>(sv.f_bavail) * static_cast<std::uint64_t>(sv.f_frsize);
      // A total of 0 inodes marks a file system without a fixed inode table, so files stays none
      // rather than a misleading 0.
      if (sv.f_files != 0) room.files = static_cast<std::uint64_t>(sv.f_favail);
      return room;
    }
    int err = errno;
    // Only a missing name walks up: for a missing /a/b/c, /a/b, then /a, then / are tried; any
    // other errno, or ENOENT at "/" itself, is returned at once.
    if (err != ENOENT || !probe.has_relative_path()) return fail(errno_text(err));
    probe = probe.parent_path();
  }
}

bool is_locked_error(const std::error_code& ec) {
  // Errors of other categories are refused, since their values need not be errno numbers.
  if (ec.category() != std::generic_category() && ec.category() != std::system_category())
    return false;
  switch (ec.value()) {
    case ETXTBSY:
    case EACCES:
    case EPERM:
    case EBUSY: return true;
    default: return false;
  }
}

std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v) return std::nullopt;
  std::string s(v);
  // A value that is not valid UTF-8 is reported as unset.
  if (!valid_utf8(s)) return std::nullopt;
  return s;
}

}  // namespace base
}  // namespace vdm
