#include "base/folder_set.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <utility>

#include "base/beneath_steps.hpp"
#include "base/folder_trust.hpp"

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;
using namespace beneath_detail;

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
