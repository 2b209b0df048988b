/*
 * Steps through a folder tree one component at a time with descriptor-relative calls, never by
 * full path. step_into opens a folder, or makes it and replaces a link standing where it belongs.
 * made_private takes a descriptor from step_into and either repairs a folder this user owns or
 * replaces one owned by someone else. remove_tree_at deletes depth-first through for_each_name.
 */
#include "base/beneath_steps.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>

#include <optional>

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;

namespace beneath_detail {

namespace {

// The entry is examined without following it, so the link itself is seen.
bool is_link_at(int dirfd, const char* name) {
  struct stat st {};
  return ::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

int step_into(int dirfd, const std::string& name, bool create, const fs::path& shown,
              FsError& err) {
  int fd = ::openat(dirfd, name.c_str(), kDirFlags);
  // Without `create`, the first open is the final answer.
  if (fd >= 0 || !create) {
    if (fd < 0) err = plain(errno);
    return fd;
  }
  int e = errno;
  // ELOOP or ENOTDIR is treated as a link only when fstatat confirms one. A plain file there keeps
  // its error.
  if ((e == ELOOP || e == ENOTDIR) && is_link_at(dirfd, name.c_str())) {
    // A link where a folder belongs: the link goes, a real folder comes.
    if (::unlinkat(dirfd, name.c_str(), 0) != 0) {
      err = named(errno, shown);
      return -1;
    }
    // Once the link is unlinked, the name is handled as missing.
    e = ENOENT;
  }
  if (e != ENOENT) {
    err = plain(e);
    return -1;
  }
  // EEXIST is accepted because a concurrent maker may get there first; the reopen below then
  // decides what stands there.
  if (::mkdirat(dirfd, name.c_str(), 0755) != 0 && errno != EEXIST) {
    err = plain(errno);
    return -1;
  }
  fd = ::openat(dirfd, name.c_str(), kDirFlags);
  // ELOOP at this point means a link appeared after mkdir, so the error names the path.
  if (fd < 0) err = errno == ELOOP ? named(errno, shown) : plain(errno);
  return fd;
}

int step_into_private(int dirfd, const std::string& name, const fs::path& shown, FsError& err) {
  int fd = step_into(dirfd, name, true, shown, err);
  return fd < 0 ? fd : made_private(dirfd, name, fd, shown, err);
}

int made_private(int dirfd, const std::string& name, int fd, const fs::path& shown,
                 FsError& err) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    err = plain(errno);
    ::close(fd);
    return -1;
  }
  // A folder this user owns is repaired in place. If others cannot write it, it is returned
  // unchanged.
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

// A missing name counts as success. A non-folder, including a link, is unlinked rather than
// followed.
FsResult<Unit> remove_tree_at(int dirfd, const std::string& name, int depth) {
  struct stat st {};
  if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return errno == ENOENT ? FsResult<Unit>(Unit{}) : fail(plain(errno));
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(dirfd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(plain(errno));
    return Unit{};
  }
  // Nesting deeper than 256 ends with ELOOP, which bounds the recursion.
  if (depth > 256) return fail(plain(ELOOP));
  std::optional<FsError> first;
  // Every child is attempted and only the first error is kept. The folder itself stays when any
  // child failed.
  auto listed = for_each_name(dirfd, name.c_str(), [&](int fd, const std::string& child) {
    auto r = remove_tree_at(fd, child, depth + 1);
    if (!r && !first) first = r.error();
  });
  if (!listed) return listed;
  if (first) return fail(std::move(*first));
  // ENOENT is tolerated because the folder may already be gone.
  if (::unlinkat(dirfd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
    return fail(plain(errno));
  return Unit{};
}

}  // namespace beneath_detail
}  // namespace base
}  // namespace vdm
