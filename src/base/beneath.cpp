#include "base/beneath.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#if __has_include(<linux/openat2.h>)
#include <linux/openat2.h>
#endif

#include <sys/xattr.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>
#include <utility>

#include "base/disk.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;

namespace {

std::string sys_text(int err) { return std::error_code(err, std::generic_category()).message(); }

FsError plain(int err) { return FsError{err, sys_text(err), std::nullopt}; }
FsError named(int err, const fs::path& p) {
  return FsError{err, p.string() + ": " + sys_text(err), std::nullopt};
}

FsError untrusted_error(Untrusted u) { return FsError{EPERM, std::move(u.text), u.fault}; }

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

#if defined(SYS_openat2) && defined(RESOLVE_BENEATH)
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
    if (errno == EINTR || errno == EAGAIN) continue;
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

bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens (and with `create` makes or repairs) one folder component below
// `dirfd`; -1 with the error in `err`.
int step_into(int dirfd, const std::string& name, bool create, const fs::path& shown,
              FsError& err) {
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd >= 0 || !create) {
    if (fd < 0) err = plain(errno);
    return fd;
  }
  int e = errno;
  if ((e == ELOOP || e == ENOTDIR) && is_link_at(dirfd, name.c_str())) {
    // A link where a folder belongs: the link goes, a real folder comes.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      err = named(errno, shown);
      return -1;
    }
    e = ENOENT;
  }
  if (e != ENOENT) {
    err = plain(e);
    return -1;
  }
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    err = plain(errno);
    return -1;
  }
  fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd < 0) err = errno == ELOOP ? named(errno, shown) : plain(errno);
  return fd;
}

int made_private(int dirfd, const std::string& name, int fd, const fs::path& shown,
                 FsError& err);

int step_into_private(int dirfd, const std::string& name, const fs::path& shown, FsError& err) {
  int fd = step_into(dirfd, name, true, shown, err);
  return fd < 0 ? fd : made_private(dirfd, name, fd, shown, err);
}

FsResult<Unit> remove_tree_at(int dirfd, const std::string& name, int depth);

// A folder on the way to a file the engine writes must be safely this
// user's like the install folder: one that others can write is made private
// again (the access ACL goes, group and others lose write); one another user
// owns is removed with what it holds and made anew. Takes `fd`; gives the
// folder's descriptor or -1 with the error in `err`.
int made_private(int dirfd, const std::string& name, int fd, const fs::path& shown,
                 FsError& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = plain(errno);
    ::close(fd);
    return -1;
  }
  if (st.st_uid == ::geteuid()) {
    if (!others_can_write(fd, st)) return fd;
    (void)::fremovexattr(fd, "system.posix_acl_access");
    if (::fchmod(fd, (st.st_mode & 07777) & ~static_cast<mode_t>(S_IWGRP | S_IWOTH)) != 0) {
      err = named(errno, shown);
      ::close(fd);
      return -1;
    }
    return fd;
  }
  ::close(fd);
  if (auto gone = remove_tree_at(dirfd, name, 0); !gone) {
    err = FsError{gone.error().err, foreign_text(shown), TrustFault::foreign};
    return -1;
  }
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0) {
    err = plain(errno);
    return -1;
  }
  fd = ::openat(dirfd, name.c_str(), kDirFlags);
  if (fd < 0) err = plain(errno);
  return fd;
}

// Calls visit(folder_fd, child) for every name in the folder `name` below
// `dirfd`, opened without following a link. The folder is opened afresh, so
// no other descriptor's read position moves.
template <class Visit>
FsResult<Unit> for_each_name(int dirfd, const char* name, Visit visit) {
  int fd = ::openat(dirfd, name, kDirFlags);
  if (fd < 0) return fail(plain(errno));
  DIR* d = ::fdopendir(fd);
  if (!d) {
    int e = errno;
    ::close(fd);
    return fail(plain(e));
  }
  while (dirent* ent = ::readdir(d)) {
    const std::string child = ent->d_name;
    if (child != "." && child != "..") visit(::dirfd(d), child);
  }
  ::closedir(d);
  return Unit{};
}

FsResult<Unit> remove_tree_at(int dirfd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? FsResult<Unit>(Unit{}) : fail(plain(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(plain(errno));
    return Unit{};
  }
  if (depth > 256) return fail(plain(ELOOP));
  std::optional<FsError> first;
  auto listed = for_each_name(dirfd, name.c_str(), [&](int fd, const std::string& child) {
    auto r = remove_tree_at(fd, child, depth + 1);
    if (!r && !first) first = r.error();
  });
  if (!listed) return listed;
  if (first) return fail(std::move(*first));
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(plain(errno));
  return Unit{};
}

}  // namespace

bool beneath_uses_openat2() {
  // A probe on "/" settles which path this kernel takes.
  int root = ::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return false;
  int fd = openat2_beneath(root, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ::close(root);
  if (fd >= 0) ::close(fd);
  return fd != -2;
}

void beneath_use_walk_only() { walk_only(); }

FsResult<Unit> make_folders(const fs::path& dir) {
  fs::path built;
  for (const auto& part : dir) {
    built /= part;
    if (part.empty() || part == built.root_path()) continue;
    if (::mkdir(built.c_str(), 0755) == 0 || errno == EEXIST) continue;
    return fail(plain(errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return fail(plain(errno));
  if (!S_ISDIR(st.st_mode)) return fail(plain(ENOTDIR));
  return Unit{};
}

FsResult<Beneath> Beneath::open(const fs::path& dir, OpenOptions options) {
  if (options.create)
    if (auto made = make_folders(dir); !made) return fail(std::move(made.error()));
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(plain(errno));
  Beneath b(fd, dir);
  if (options.trust) {
    if (auto t = b.trusted(); !t) return fail(std::move(t.error()));
    if (auto up = unsafe_ancestor(b.fd(), dir)) return fail(untrusted_error(std::move(*up)));
  }
  return b;
}

Beneath::Beneath(Beneath&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) {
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

  int cur = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (cur < 0) return fail(plain(errno));
  fs::path walked = path_;
  for (const auto& part : rel) {
    const std::string name = part.string();
    if (name.empty() || name == ".") continue;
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
  if (::unlinkat(fd_, name.c_str(), 0) != 0 && errno != ENOENT)
    return fail(named(errno, path_ / name));
  int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return fail(plain(errno));
  return fd;
}

FsResult<int> Beneath::open_file(const std::string& name, int flags) const {
  int fd = ::openat(fd_, name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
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
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  return st;
}

FsResult<Unit> Beneath::rename(const std::string& from, const std::string& to) const {
  if (::renameat(fd_, from.c_str(), fd_, to.c_str()) != 0) return fail(plain(errno));
  return Unit{};
}

FsResult<Unit> Beneath::remove(const std::string& name) const {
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

std::pair<fs::path, std::string> split_last(const fs::path& rel) {
  fs::path clean = rel;
  while (clean.has_filename() == false && clean.has_parent_path() && clean != clean.parent_path())
    clean = clean.parent_path();
  return {clean.parent_path(), clean.filename().string()};
}

FsResult<Unit> write_replace_in_pieces(const Beneath& dir, const std::string& name,
                                       const std::string& tmp_name,
                                       const std::function<void(const PieceWriter&)>& produce) {
  auto fd = dir.create_fresh(tmp_name);
  if (!fd) return fail(std::move(fd.error()));
  int err = 0;
  produce([&](std::string_view piece) {
    if (err == 0) err = write_all(*fd, piece.data(), piece.size());
    return err == 0;
  });
  if (::close(*fd) != 0 && err == 0) err = errno;
  if (err != 0) {
    (void)dir.remove(tmp_name);
    return fail(plain(err));
  }
  return dir.rename(tmp_name, name);
}

FsResult<Unit> write_replace_in(const Beneath& dir, const std::string& name,
                                const std::string& tmp_name, std::string_view bytes) {
  return write_replace_in_pieces(dir, name, tmp_name,
                                 [&](const PieceWriter& write) { (void)write(bytes); });
}

Result<std::string, std::string> read_beneath(const fs::path& dir, const fs::path& rel) {
  auto root = Beneath::open(dir, {.create = false, .trust = true});
  if (!root) return fail(std::move(root.error().text));
  return read_beneath(*root, rel);
}

Result<std::string, std::string> read_beneath(const Beneath& root, const fs::path& rel) {
  auto [parent, name] = split_last(rel);
  auto folder = root.folder(parent, false);
  if (!folder) return fail(std::move(folder.error().text));
  auto fd = folder->open_file(name, O_RDONLY);
  if (!fd) return fail(std::move(fd.error().text));
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(*fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(*fd);
      return fail(sys_text(e));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(*fd);
  return out;
}

FsResult<Unit> trust_install_folder(const Beneath& dir) {
  if (auto t = dir.trusted(); !t) return t;
  int meta = ::openat(dir.fd(), ".vdmlauncher", kDirFlags);
  if (meta >= 0) {
    auto fault = untrusted_folder(meta, dir.path() / ".vdmlauncher");
    ::close(meta);
    if (fault) return fail(untrusted_error(std::move(*fault)));
  }
  if (auto up = unsafe_ancestor(dir.fd(), dir.path())) return fail(untrusted_error(std::move(*up)));
  return Unit{};
}

FsResult<FolderHold> FolderHold::take(const fs::path& dir, bool create) {
  auto fd = open_install_folder(dir, create);
  if (!fd && fd.error().untrusted) return fail(untrusted_error(std::move(*fd.error().untrusted)));
  if (!fd) return fail(named(fd.error().err, dir));
  auto folder = std::shared_ptr<const Beneath>(new Beneath(fd.value(), dir));
  return FolderHold(std::move(folder));
}

FolderCache::FolderCache(const Beneath& root, std::size_t limit) : root_(root), limit_(limit) {}

FolderCache::~FolderCache() {
  for (auto& [_, f] : open_)
    if (f.fd >= 0) ::close(f.fd);
}

FolderCache::Folder FolderCache::at(std::string_view rel) {
  if (rel.empty()) return Folder{root_.fd(), true};
  if (auto it = open_.find(std::string(rel)); it != open_.end()) return it->second;
  if (open_.size() >= limit_) {
    for (auto& [_, f] : open_)
      if (f.fd >= 0) ::close(f.fd);
    open_.clear();
  }
  return open_uncached(rel);
}

FolderCache::Folder FolderCache::open_uncached(std::string_view rel) {
  const auto cut = rel.rfind('/');
  const std::string_view parent_rel = cut == std::string_view::npos ? "" : rel.substr(0, cut);
  const std::string name(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
  Folder parent = parent_rel.empty() ? Folder{root_.fd(), true} : at(parent_rel);
  Folder out;
  if (parent.fd >= 0 && !name.empty() && name != "." && name != "..") {
    out.fd = ::openat(parent.fd, name.c_str(), kDirFlags);
    struct stat st {};
    out.trusted = out.fd >= 0 && parent.trusted && ::fstat(out.fd, &st) == 0 &&
                  st.st_uid == ::geteuid() && !others_can_write(out.fd, st);
  }
  open_.emplace(std::string(rel), out);
  return out;
}

FolderSet::FolderSet(std::shared_ptr<const Beneath> root, std::string aside)
    : root_(std::move(root)), aside_(std::move(aside)) {}

FsResult<std::shared_ptr<const Beneath>> FolderSet::made(std::string_view rel) {
  std::lock_guard lk(mu_);
  return made_locked(rel);
}

FsResult<std::shared_ptr<const Beneath>> FolderSet::made_locked(std::string_view rel) {
  if (rel.empty()) return root_;
  if (auto it = open_.find(std::string(rel)); it != open_.end()) return it->second;
  const auto cut = rel.rfind('/');
  const std::string_view parent_rel = cut == std::string_view::npos ? "" : rel.substr(0, cut);
  const std::string name(cut == std::string_view::npos ? rel : rel.substr(cut + 1));
  if (name.empty() || name == "." || name == "..") return fail(named(EINVAL, root_->path() / rel));
  auto parent = made_locked(parent_rel);
  if (!parent) return parent;
  const fs::path shown = (*parent)->path() / name;
  FsError err;
  int fd = step_locked(**parent, rel, name, shown, err);
  if (fd < 0) return fail(std::move(err));
  auto folder = std::shared_ptr<const Beneath>(new Beneath(fd, shown));
  open_.emplace(std::string(rel), folder);
  return folder;
}

int FolderSet::step_locked(const Beneath& parent, std::string_view rel, const std::string& name,
                           const fs::path& shown, FsError& err) {
  // The aside folder and the folders on its way are made like any other:
  // nothing is moved into a folder while it is being made.
  const bool on_aside_way = aside_.empty() || aside_ == rel ||
                            (aside_.size() > rel.size() && aside_.starts_with(rel) &&
                             aside_[rel.size()] == '/');
  if (on_aside_way) return step_into_private(parent.fd(), name, shown, err);
  int fd = step_into(parent.fd(), name, true, shown, err);
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && st.st_uid == ::geteuid())
    return made_private(parent.fd(), name, fd, shown, err);
  ::close(fd);
  if (auto moved = move_aside_locked(parent, name, shown); !moved) {
    err = std::move(moved.error());
    return -1;
  }
  return step_into_private(parent.fd(), name, shown, err);
}

namespace {

// renameat that never replaces what has the new name (an empty folder
// would be replaced by a plain rename). A file system without the flag gets
// a look first: the names are new ones, made up in a folder of this user's.
int rename_no_replace(int from_fd, const std::string& from, int to_fd, const std::string& to) {
  if (::renameat2(from_fd, from.c_str(), to_fd, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL) return -1;
  struct stat st {};
  if (::fstatat(to_fd, to.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::renameat(from_fd, from.c_str(), to_fd, to.c_str());
}

// Moves `name` below `from_fd` to the first free name `make(n)` below
// `to_fd`; gives that name, or the errno of the last attempt.
template <class MakeName>
Result<std::string, int> move_to_free_name(int from_fd, const std::string& name, int to_fd,
                                           MakeName make) {
  for (unsigned n = 1; n <= 1000; ++n) {
    std::string to = make(n);
    if (rename_no_replace(from_fd, name, to_fd, to) == 0) return to;
    if (errno != EEXIST && errno != ENOTEMPTY) return fail(errno);
  }
  return fail(EEXIST);
}

}  // namespace

FsResult<Unit> FolderSet::move_aside_locked(const Beneath& parent, const std::string& name,
                                            const fs::path& shown) {
  auto into = made_locked(aside_);
  if (!into) return fail(std::move(into.error()));
  const std::string base = std::to_string(::getpid()) + "-" + std::to_string(++aside_count_);
  auto moved = move_to_free_name(parent.fd(), name, (*into)->fd(), [&](unsigned n) {
    return base + "-" + std::to_string(n) + "-" + name;
  });
  if (moved) {
    moved_.push_back({shown, (*into)->path() / *moved});
    return Unit{};
  }
  // Another user's folder keeps its parent unless one may write the folder
  // itself (its ".." changes): it stays beside, under a name that no
  // release path can take.
  if (moved.error() != EACCES && moved.error() != EPERM && moved.error() != EXDEV)
    return fail(FsError{moved.error(), foreign_text(shown), TrustFault::foreign});
  auto beside = move_to_free_name(parent.fd(), name, parent.fd(), [&](unsigned n) {
    return name + ":vdm-" + base + "-" + std::to_string(n);
  });
  if (!beside) return fail(FsError{beside.error(), foreign_text(shown), TrustFault::foreign});
  moved_.push_back({shown, parent.path() / *beside});
  return Unit{};
}

std::vector<MovedAside> FolderSet::take_moved() {
  std::lock_guard lk(mu_);
  return std::exchange(moved_, {});
}

void FolderSet::forget(std::string_view rel) {
  std::lock_guard lk(mu_);
  for (auto it = open_.begin(); it != open_.end();) {
    const std::string& k = it->first;
    const bool below = rel.empty() || k == rel ||
                       (k.size() > rel.size() && k.starts_with(rel) && k[rel.size()] == '/');
    it = below ? open_.erase(it) : std::next(it);
  }
}

}  // namespace base
}  // namespace vdm
