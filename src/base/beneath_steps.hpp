// The single steps below every link-free folder open, shared by Beneath and
// FolderSet and by no one outside the base layer: one folder component
// opened (and made or repaired), a tree removed, the names of a folder
// listed, and the error values they give.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

#include "base/beneath.hpp"

namespace vdm {
inline namespace base {
namespace beneath_detail {

inline std::string sys_text(int err) {
  return std::error_code(err, std::generic_category()).message();
}

inline FsError plain(int err) { return FsError{err, sys_text(err), std::nullopt}; }
inline FsError named(int err, const std::filesystem::path& p) {
  return FsError{err, p.string() + ": " + sys_text(err), std::nullopt};
}

inline FsError untrusted_error(Untrusted u) { return FsError{EPERM, std::move(u.text), u.fault}; }

inline constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Opens (and with `create` makes or repairs) one folder component below
// `dirfd`; -1 with the error in `err`.
int step_into(int dirfd, const std::string& name, bool create, const std::filesystem::path& shown,
              FsError& err);

// A folder on the way to a file the engine writes must be safely this
// user's like the install folder: one that others can write is made private
// again (the access ACL goes, group and others lose write); one another user
// owns is removed with what it holds and made anew. Takes `fd`; gives the
// folder's descriptor or -1 with the error in `err`.
int made_private(int dirfd, const std::string& name, int fd, const std::filesystem::path& shown,
                 FsError& err);

// step_into with `create`, then made_private.
int step_into_private(int dirfd, const std::string& name, const std::filesystem::path& shown,
                      FsError& err);

// Removes `name` below `dirfd` and, when it is a real folder, everything in
// it; links inside go as links.
FsResult<Unit> remove_tree_at(int dirfd, const std::string& name, int depth);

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

}  // namespace beneath_detail
}  // namespace base
}  // namespace vdm
