// File work inside one folder that never follows a link: the folder is opened
// once and every operation names paths relative to its descriptor. Below it,
// neither a folder on the way nor the last component is ever a link that is
// followed: openat2 with RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS where the
// kernel has it, else a walk that opens one component at a time with
// O_NOFOLLOW. The folder's own path (the user's setting) may pass through
// links; nothing under it does.
//
//   auto root = Beneath::open(install_dir, {.create = true});
//   auto bin = root->folder("bin", true);   // a link named "bin" is replaced
//   auto fd = bin->create_fresh("game.vdmnew");
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/folder_trust.hpp"
#include "base/result.hpp"

namespace vdm {
inline namespace base {

// A failure: the errno and a text for people (the system's text, with the
// path in front where a link or an untrusted folder was the cause).
struct FsError {
  int err = 0;
  std::string text;
  // Set when the folder was refused as not safely this user's.
  std::optional<TrustFault> trust;
};

template <class T>
using FsResult = Result<T, FsError>;

class Beneath {
 public:
  struct OpenOptions {
    bool create = false;  // make the folder and its missing parents (mode 0755)
    bool trust = true;    // refuse a folder that is not safely this user's (folder_trust)
  };
  // The path resolved now, by the kernel: a FolderHold of the same path text
  // lends nothing. An operation that holds its folder passes the hold on.
  static FsResult<Beneath> open(const std::filesystem::path& dir, OpenOptions options);

  Beneath(Beneath&& other) noexcept;
  Beneath& operator=(Beneath&& other) noexcept;
  Beneath(const Beneath&) = delete;
  Beneath& operator=(const Beneath&) = delete;
  ~Beneath();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // The folder `rel` below this one ("" is this one). With `create`, missing
  // folders are made with mode 0755, a link standing where a folder belongs
  // is removed (the link itself) and a real folder made in its place, and a
  // folder on the way that others can write is made private again (mode and
  // ACL), or, when another user owns it, removed and made anew.
  FsResult<Beneath> folder(const std::filesystem::path& rel, bool create) const;

  // The same folder refused unless it is safely this user's (folder_trust);
  // the folders above it are not looked at.
  FsResult<Unit> trusted() const;

  // A new, empty file `name` (one component) for writing: whatever has that
  // name now (a link, a hard link, a stale file) is unlinked first, then the
  // file is created with O_EXCL, so nothing planted is ever written through.
  FsResult<int> create_fresh(const std::string& name, mode_t mode = 0644) const;

  // An existing regular file `name` opened without following a link.
  // O_WRONLY or O_RDWR also refuse a file with a second name (a hard link).
  FsResult<int> open_file(const std::string& name, int flags) const;

  // lstat of `name`: the link itself, never its target.
  std::optional<struct stat> stat(const std::string& name) const;

  // rename within this folder; a link at `to` is replaced, not followed.
  FsResult<Unit> rename(const std::string& from, const std::string& to) const;

  // Removes the name `name` (a link goes itself); a missing name is success.
  FsResult<Unit> remove(const std::string& name) const;

  // Removes `name` and, when it is a real folder, everything in it. Links
  // inside are removed as links; nothing outside is touched.
  FsResult<Unit> remove_tree(const std::string& name) const;

  // The names in this folder; `folder` is true for a real folder only (a
  // link to one is a name like a file).
  struct Entry {
    std::string name;
    bool folder = false;
  };
  FsResult<std::vector<Entry>> entries() const;

 private:
  friend class FolderHold;
  friend class FolderSet;
  Beneath(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::filesystem::path path_;
};

// Whether the openat2 path is in use (false: the per-component walk).
bool beneath_uses_openat2();

// Takes the per-component walk from now on, as on a kernel without openat2
// (tests run both paths).
void beneath_use_walk_only();

}  // namespace base
}  // namespace vdm
