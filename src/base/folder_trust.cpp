#include "base/folder_trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <deque>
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
// As the kernel's own bound on the links one resolution follows.
constexpr int kMostLinks = 40;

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
  // A descriptor opened only to find the folder (O_PATH) reads no attribute
  // itself; the same file through /proc does.
  if (n < 0 && errno == EBADF)
    n = ::getxattr(("/proc/self/fd/" + std::to_string(fd)).c_str(), kAccessAcl, buf.data(),
                   buf.size());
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

// The folder open at `fd` as the system names it now, or `fallback`.
fs::path real_path(int fd, const fs::path& fallback) {
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
  return ec || !p.is_absolute() ? fallback : p;
}

std::optional<Untrusted> foreign(const fs::path& p) {
  return Untrusted{TrustFault::foreign, foreign_text(p)};
}
std::optional<Untrusted> writable(const fs::path& p) {
  return Untrusted{TrustFault::writable, writable_text(p)};
}

std::optional<Untrusted> fault_at(TrustFault f, const fs::path& p) {
  return f == TrustFault::foreign ? foreign(p) : writable(p);
}

// The rule for a folder above the install folder.
std::optional<Untrusted> ancestor_fault(int fd, const struct stat& st, const fs::path& shown) {
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) return foreign(shown);
  if (st.st_mode & S_ISVTX) return std::nullopt;
  if (others_can_write(fd, st)) return writable(shown);
  return std::nullopt;
}

// A path resolved one name at a time: the chain of folders from "/" to the
// one reached so far, each opened only to be found (O_PATH) and judged by
// the ancestor rule as it is entered, so ".." is the folder the walk came
// from and a fault names the folder by the way it was really reached.
class Resolution {
 public:
  Resolution() = default;
  Resolution(const Resolution&) = delete;
  Resolution& operator=(const Resolution&) = delete;
  ~Resolution() { close_all(); }

  // Back to "/" (a path or a link's target that starts there).
  std::optional<FolderRefused> from_root() {
    close_all();
    int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return FolderRefused{errno, std::nullopt};
    return push(fd, "/");
  }

  void up() {
    if (chain_.size() < 2) return;  // "/" is its own parent
    ::close(chain_.back().fd);
    chain_.pop_back();
  }

  // Into `name` of the folder reached: a folder is entered (made first with
  // `create` when missing); a link is not, its target is handed back to be
  // resolved from here.
  Result<std::optional<fs::path>, FolderRefused> enter(const std::string& name, bool create) {
    const Folder& at = chain_.back();
    const fs::path shown = at.real / name;
    int fd = ::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && create) {
      if (::mkdirat(at.fd, name.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(FolderRefused{errno, std::nullopt});
      fd = ::openat(at.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (fd < 0) return fail(FolderRefused{errno, std::nullopt});
    struct stat st {};
    if (::fstat(fd, &st) != 0) return fail(closing(fd, FolderRefused{errno, std::nullopt}));
    if (S_ISLNK(st.st_mode)) return read_link(fd, st, shown);
    if (!S_ISDIR(st.st_mode)) return fail(closing(fd, FolderRefused{ENOTDIR, std::nullopt}));
    if (auto refused = push(fd, shown)) return fail(std::move(*refused));
    return std::optional<fs::path>();
  }

  // The folder reached, opened for reading and judged as the install folder.
  Result<int, FolderRefused> open_last() const {
    const Folder& last = chain_.back();
    int fd = ::openat(last.fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return fail(FolderRefused{errno, std::nullopt});
    std::optional<Untrusted> fault = untrusted_folder(fd, last.real);
    if (!fault) {
      int meta = ::openat(fd, ".vdmlauncher", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (meta >= 0) {
        fault = untrusted_folder(meta, last.real / ".vdmlauncher");
        ::close(meta);
      }
    }
    if (fault) return fail(closing(fd, FolderRefused{0, std::move(fault)}));
    return fd;
  }

 private:
  struct Folder {
    int fd = -1;
    fs::path real;  // the way the walk reached it, links resolved
  };

  static FolderRefused closing(int fd, FolderRefused why) {
    ::close(fd);
    return why;
  }

  // A folder entered: judged before anything in it is looked at.
  std::optional<FolderRefused> push(int fd, fs::path real) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return closing(fd, FolderRefused{errno, std::nullopt});
    if (auto fault = ancestor_fault(fd, st, real)) return closing(fd, FolderRefused{0, fault});
    chain_.push_back(Folder{fd, std::move(real)});
    return std::nullopt;
  }

  // Only the link's owner can change a link, and its folder (already
  // judged) keeps others from replacing it: a link of root or this user
  // there says where the player's path goes.
  static Result<std::optional<fs::path>, FolderRefused> read_link(int fd, const struct stat& st,
                                                                  const fs::path& shown) {
    if (st.st_uid != 0 && st.st_uid != ::geteuid())
      return fail(closing(fd, FolderRefused{0, foreign(shown)}));
    // Some file systems give a link no size; a path is at most PATH_MAX.
    std::string target(std::max<std::size_t>(static_cast<std::size_t>(st.st_size), 4096) + 1, '\0');
    const ssize_t n = ::readlinkat(fd, "", target.data(), target.size());
    const int err = errno;
    ::close(fd);
    if (n <= 0 || static_cast<std::size_t>(n) >= target.size())
      return fail(FolderRefused{n < 0 ? err : ENOENT, std::nullopt});
    target.resize(static_cast<std::size_t>(n));
    return std::optional<fs::path>(fs::path(target));
  }

  void close_all() {
    for (const Folder& f : chain_) ::close(f.fd);
    chain_.clear();
  }

  std::vector<Folder> chain_;
};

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
    // `at` spells the way up from the path given, which a link may have
    // taken elsewhere: a fault names the folder itself.
    if (auto f = ancestor_fault(cur, up_st, at)) fault = fault_at(f->fault, real_path(cur, at));
    cur_st = up_st;
  }
  ::close(cur);
  return fault;
}

Result<int, FolderRefused> open_install_folder(const fs::path& dir, bool create) {
  std::error_code ec;
  const fs::path abs = fs::absolute(dir, ec);
  if (ec) return fail(FolderRefused{ec.value(), std::nullopt});
  Resolution walk;
  if (auto refused = walk.from_root()) return fail(std::move(*refused));
  std::deque<std::string> rest;
  for (const auto& part : abs.relative_path()) rest.push_back(part.string());
  int links = 0;
  while (!rest.empty()) {
    const std::string name = std::move(rest.front());
    rest.pop_front();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      walk.up();
      continue;
    }
    auto link = walk.enter(name, create);
    if (!link) return fail(std::move(link.error()));
    if (!link.value()) continue;
    if (++links > kMostLinks) return fail(FolderRefused{ELOOP, std::nullopt});
    const fs::path target = std::move(*link.value());
    if (target.is_absolute())
      if (auto refused = walk.from_root()) return fail(std::move(*refused));
    std::vector<std::string> parts;
    for (const auto& part : target.relative_path()) parts.push_back(part.string());
    rest.insert(rest.begin(), parts.begin(), parts.end());
  }
  return walk.open_last();
}

Status<Untrusted> install_folder_trust(const fs::path& dir) {
  auto opened = open_install_folder(dir, false);
  if (opened) {
    ::close(opened.value());
    return Unit{};
  }
  if (opened.error().untrusted) return fail(std::move(*opened.error().untrusted));
  return Unit{};
}

}  // namespace base
}  // namespace vdm
