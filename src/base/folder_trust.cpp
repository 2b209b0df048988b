#include "base/folder_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUser = 0x02;
constexpr std::uint16_t kAclGroup = 0x08;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclWrite = 0x02;
constexpr const char* kAccessAcl = "system.posix_acl_access";
// Far more entries than any real ACL; a larger value is read as "writable".
constexpr std::size_t kAclMaxBytes = 4 + 8 * 1024;
constexpr int kDeepestFolder = 4096;

std::string user_name(uid_t uid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) != 0 || !found) return {};
  return found->pw_name;
}

// No member of the group but `me` or root: none other listed in the group
// file, and no other account with it as its primary group. Root can write
// everything anyway, so it is never the "other user" this guards against.
bool group_is_private_uncached(gid_t gid, uid_t me) {
  const std::string my_name = user_name(me);
  std::vector<char> buf(65536);
  group gr{};
  group* g = nullptr;
  if (::getgrgid_r(gid, &gr, buf.data(), buf.size(), &g) != 0) return false;
  if (g)
    for (char** m = g->gr_mem; m && *m; ++m)
      if (std::string_view(*m) != "root" && (my_name.empty() || my_name != *m)) return false;
  // The account database is read as a stream shared by the whole process.
  static std::mutex stream_mu;
  std::lock_guard lk(stream_mu);
  bool alone = true;
  ::setpwent();
  std::vector<char> pbuf(16384);
  passwd pw{};
  passwd* p = nullptr;
  while (::getpwent_r(&pw, pbuf.data(), pbuf.size(), &p) == 0 && p)
    if (p->pw_gid == gid && p->pw_uid != me && p->pw_uid != 0) {
      alone = false;
      break;
    }
  ::endpwent();
  return alone;
}

// Remembered per group for the process: a run asks for every file it writes.
bool group_is_private(gid_t gid, uid_t me) {
  static std::mutex mu;
  static std::map<std::pair<gid_t, uid_t>, bool> known;
  {
    std::lock_guard lk(mu);
    if (auto it = known.find({gid, me}); it != known.end()) return it->second;
  }
  bool priv = group_is_private_uncached(gid, me);
  std::lock_guard lk(mu);
  known[{gid, me}] = priv;
  return priv;
}

std::uint32_t little_endian(const unsigned char* p, int bytes) {
  std::uint32_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

// The access ACL of `fd` lets others write. No ACL (or a file system without
// them) lets nobody; one that cannot be read or understood counts as letting
// others write, since its grants are unknown.
bool acl_of_fd_lets_others_write(int fd) {
  std::string buf(kAclMaxBytes, '\0');
  ssize_t n = ::fgetxattr(fd, kAccessAcl, buf.data(), buf.size());
  if (n < 0) return !(errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP);
  buf.resize(static_cast<std::size_t>(n));
  auto acl = parse_posix_acl(buf);
  return !acl || acl_lets_others_write(*acl, ::geteuid());
}

// The mode bits alone: others write, or a group with another member does.
bool mode_lets_others_write(const struct stat& st) {
  if (st.st_mode & S_IWOTH) return true;
  return (st.st_mode & S_IWGRP) && !group_is_private(st.st_gid, ::geteuid());
}

// With an ACL the group bits are its mask: without group write no named
// entry can write either, so the ACL is read only when they allow it.
bool acl_may_matter(const struct stat& st) { return (st.st_mode & S_IWGRP) != 0; }

fs::path absolute_shown(const fs::path& p) {
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  return (ec ? p : abs).lexically_normal();
}

std::optional<Untrusted> foreign(const fs::path& p) {
  return Untrusted{TrustFault::foreign, foreign_text(p)};
}
std::optional<Untrusted> writable(const fs::path& p) {
  return Untrusted{TrustFault::writable, writable_text(p)};
}

// The rule for a folder above the install folder.
std::optional<Untrusted> ancestor_fault(int fd, const struct stat& st, const fs::path& shown) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return foreign(shown);
  if (st.st_mode & S_ISVTX) return std::nullopt;
  if (others_can_write(fd, st)) return writable(shown);
  return std::nullopt;
}

}  // namespace

std::string foreign_text(const fs::path& shown) {
  return "pasta insegura, de outro usuario: " + shown.string();
}

std::string writable_text(const fs::path& shown) {
  return "pasta insegura, outros usuarios podem alterar: " + shown.string();
}

std::optional<std::vector<AclEntry>> parse_posix_acl(std::string_view xattr) {
  if (xattr.size() < 4 || (xattr.size() - 4) % 8 != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(xattr.data());
  if (little_endian(p, 4) != kAclVersion) return std::nullopt;
  std::vector<AclEntry> out;
  for (std::size_t at = 4; at < xattr.size(); at += 8)
    out.push_back(AclEntry{static_cast<std::uint16_t>(little_endian(p + at, 2)),
                           static_cast<std::uint16_t>(little_endian(p + at + 2, 2)),
                           little_endian(p + at + 4, 4)});
  return out;
}

bool acl_lets_others_write(const std::vector<AclEntry>& acl, uid_t me) {
  std::uint16_t mask = 0x07;
  for (const auto& e : acl)
    if (e.tag == kAclMask) mask = e.perm;
  for (const auto& e : acl) {
    if (!(e.perm & mask & kAclWrite)) continue;
    if (e.tag == kAclUser && e.id != me && e.id != 0) return true;
    if (e.tag == kAclGroup && !group_is_private(e.id, me)) return true;
  }
  return false;
}

bool others_can_write(int fd, const struct stat& st) {
  if (mode_lets_others_write(st)) return true;
  return acl_may_matter(st) && acl_of_fd_lets_others_write(fd);
}

bool others_can_write_at(int dirfd, const char* name, const struct stat& st) {
  if (mode_lets_others_write(st)) return true;
  if (!acl_may_matter(st)) return false;
  int fd = ::openat(dirfd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return true;
  struct stat now {};
  const bool same = ::fstat(fd, &now) == 0 && now.st_ino == st.st_ino && now.st_dev == st.st_dev;
  const bool lets = !same || acl_of_fd_lets_others_write(fd);
  ::close(fd);
  return lets;
}

std::optional<Untrusted> untrusted_folder(int fd, const fs::path& shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return writable(shown);
  if (st.st_uid != ::geteuid()) return foreign(shown);
  if (others_can_write(fd, st)) return writable(shown);
  return std::nullopt;
}

std::optional<Untrusted> unsafe_ancestor(int fd, const fs::path& shown) {
  fs::path at = absolute_shown(shown);
  int cur = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return writable(at);
  struct stat cur_st {};
  std::optional<Untrusted> fault;
  if (::fstat(cur, &cur_st) != 0) fault = writable(at);
  for (int depth = 0; !fault && depth < kDeepestFolder; ++depth) {
    int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat up_st {};
    if (up < 0 || ::fstat(up, &up_st) != 0) {
      if (up >= 0) ::close(up);
      fault = writable(at.parent_path());
      break;
    }
    ::close(cur);
    cur = up;
    // "/" is its own parent.
    if (up_st.st_dev == cur_st.st_dev && up_st.st_ino == cur_st.st_ino) break;
    at = at.has_relative_path() ? at.parent_path() : at;
    fault = ancestor_fault(cur, up_st, at);
    cur_st = up_st;
  }
  ::close(cur);
  return fault;
}

Status<Untrusted> install_folder_trust(const fs::path& dir) {
  const fs::path d = absolute_shown(dir);
  int fd = ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    std::optional<Untrusted> fault = untrusted_folder(fd, d);
    if (!fault) {
      int meta = ::openat(fd, ".vdmlauncher", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (meta >= 0) {
        fault = untrusted_folder(meta, d / ".vdmlauncher");
        ::close(meta);
      }
    }
    if (!fault) fault = unsafe_ancestor(fd, d);
    ::close(fd);
    if (fault) return fail(std::move(*fault));
    return Unit{};
  }
  // Not there yet: whoever could create it first would own it.
  for (fs::path up = d.parent_path(); !up.empty(); up = up.parent_path()) {
    int ufd = ::open(up.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (ufd >= 0) {
      struct stat st {};
      std::optional<Untrusted> fault =
          ::fstat(ufd, &st) == 0 ? ancestor_fault(ufd, st, up) : writable(up);
      if (!fault) fault = unsafe_ancestor(ufd, up);
      ::close(ufd);
      if (fault) return fail(std::move(*fault));
      break;
    }
    if (up == up.parent_path()) break;
  }
  return Unit{};
}

}  // namespace base
}  // namespace vdm
