/*
 * Implements Beneath, a held folder descriptor through which every open, rename and removal is
 * done relative to that descriptor without following links. A path below the folder is resolved in
 * one openat2 call when the kernel allows it; otherwise, or when a link is met, it is resolved by
 * a walk that opens one component at a time using the beneath_steps helpers. g_no_openat2 is
 * shared by the whole process: once it is set, every later resolution takes the walk. Opened files
 * are checked with fstat before they are handed out.
 */
#include "base/beneath.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "base/beneath_files.hpp"
#include "base/beneath_steps.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;
using namespace beneath_detail;

namespace {

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
// Once set, this flag is never cleared; relaxed ordering is enough because a stale false only
// costs one more failing syscall.
std::atomic<bool> g_no_openat2{false};

// One call for the whole relative path; -1 with errno, or -2 when the
// kernel (or a seccomp filter) has no openat2.
int openat2_beneath(int dirfd, const char* rel, int flags) {
  if (g_no_openat2.load(std::memory_order_relaxed)) return -2;
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    long r = ::syscall(SYS_openat2, dirfd, rel, &how, sizeof how);
    if (r >= 0) return static_cast<int>(r);
    // Both errors are retried because the call can fail transiently with them.
    if (errno == EINTR || errno == EAGAIN) continue;
    // EPERM is treated like a missing syscall, since a seccomp filter may answer that way.
    if (errno == ENOSYS || errno == EPERM) {
      g_no_openat2.store(true, std::memory_order_relaxed);
      return -2;
    }
    return -1;
  }
}
void walk_only() { g_no_openat2.store(true, std::memory_order_relaxed); }
#else
int openat2_beneath(int, const char*, int) { return -2; }
void walk_only() {}
#endif

}  // namespace

bool beneath_uses_openat2() {
  // A probe on "/" settles which path this kernel takes.
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  int fd = openat2_beneath(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(root);
  if (fd >= 0) ::close(fd);
  // Only -2 means the walk; any other failure of the probe still counts as openat2 being in use.
  return fd != -2;
}

void beneath_use_walk_only() { walk_only(); }

FsResult<Beneath> Beneath::open(const fs::path& dir, OpenOptions options) {
  if (options.create)
    if (auto made = make_folders(dir); !made) return fail(std::move(made.error()));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(plain(errno));
  Beneath b(fd, dir);
  if (options.trust) {
    if (auto t = b.trusted(); !t) return fail(std::move(t.error()));
    // The folder itself is checked first, then every folder above it through the descriptor that
    // was just opened.
    if (auto up = unsafe_ancestor(b.fd(), dir)) return fail(untrusted_error(std::move(*up)));
  }
  return b;
}

Beneath::Beneath(Beneath&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
  // The moved-from object gets -1 so its destructor closes nothing.
  other.fd_ = -1;
}

Beneath& Beneath::operator=(Beneath&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Beneath::~Beneath() {
  if (fd_ >= 0) ::close(fd_);
}

FsResult<Unit> Beneath::trusted() const {
  if (auto why = untrusted_folder(fd_, path_)) return fail(untrusted_error(std::move(*why)));
  return Unit{};
}

FsResult<Beneath> Beneath::folder(const fs::path& rel, bool create) const {
  const fs::path shown = path_ / rel;
  if (rel.empty() || rel == ".") {
    // A duplicate descriptor, so that the returned Beneath and this one can each close their own.
    int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return fail(plain(errno));
    return Beneath(fd, path_);
  }
  // Making folders looks at each one on the way, so only a plain open
  // takes the one-call path.
  if (!create) {
    int fast = openat2_beneath(fd_, rel.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fast >= 0) return Beneath(fast, shown);
    // ELOOP / EXDEV: a link on the way; the walk below gives the same answer
    // for every kernel.
    if (fast == -1 && errno != ELOOP && errno != EXDEV) return fail(plain(errno));
  }

  // The walk holds one descriptor at a time; each step closes the previous one, including on
  // failure.
  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return fail(plain(errno));
  fs::path walked = path_;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // A component such as ".." in "a/../b", or an absolute one, is refused with EINVAL before
    // anything is opened.
    if (name == ".." || part.has_root_path()) {
      ::close(cur);
      return fail(named(EINVAL, shown));
    }
    walked /= name;
    FsError err;
    int next = create ? step_into_private(cur, name, walked, err)
                      : step_into(cur, name, false, walked, err);
    ::close(cur);
    if (next < 0) return fail(std::move(err));
    cur = next;
  }
  return Beneath(cur, shown);
}

FsResult<int> Beneath::create_fresh(const std::string& name, mode_t mode) const {
  // O_EXCL never opens what is there: only a name that is taken costs an
  // unlink (and another try, should something take it again meanwhile).
  constexpr int kTries = 3;
  for (int attempt = 1;; ++attempt) {
    int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd >= 0) return fd;
    // With three tries, a name taken again after each unlink fails with EEXIST on the third
    // attempt.
    if (errno != EEXIST || attempt == kTries) return fail(plain(errno));
    // ENOENT here means the name vanished meanwhile, so the loop simply tries again.
    if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
      return fail(named(errno, path_ / name));
  }
}

FsResult<int> Beneath::open_file(const std::string& name, int flags) const {
  int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  // ELOOP comes from O_NOFOLLOW meeting a link as the last component, so the path is put in front
  // of the text.
  if (fd < 0) return fail(errno == ELOOP ? named(errno, path_ / name) : plain(errno));
  struct stat st {};
  int bad = 0;
  if (::fstat(fd, &st) != 0)
    bad = errno;
  else if (!S_ISREG(st.st_mode))
    bad = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
  else if ((flags & O_ACCMODE) != O_RDONLY && st.st_nlink > 1)
    bad = EMLINK;
  if (bad) {
    ::close(fd);
    return fail(named(bad, path_ / name));
  }
  return fd;
}

std::optional<struct stat> Beneath::stat(const std::string& name) const {
  struct stat st {};
  // Any failure, a missing name included, gives nullopt.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

FsResult<Unit> Beneath::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return fail(plain(errno));
  return Unit{};
}

FsResult<Unit> Beneath::remove(const std::string& name) const {
  // ENOENT counts as success, so removing twice is harmless.
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT) return fail(plain(errno));
  return Unit{};
}

FsResult<Unit> Beneath::remove_tree(const std::string& name) const {
  return remove_tree_at(fd_, name, 0);
}

FsResult<std::vector<Beneath::Entry>> Beneath::entries() const {
  std::vector<Entry> out;
  auto listed = for_each_name(fd_, ".", [&](int fd, const std::string& child) {
    struct stat st {};
    const bool folder =
        ::fstatat(fd, child.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    out.push_back({child, folder});
  });
  if (!listed) return fail(std::move(listed.error()));
  return out;
}

}  // namespace base
}  // namespace vdm
