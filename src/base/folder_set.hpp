// The folder descriptors of one operation below one folder: opened once each
// and shared (FolderCache to read, FolderSet to write, which also moves
// another user's folder on the way aside).
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/beneath.hpp"

namespace vdm {
inline namespace base {

// Folder descriptors below one folder, opened once each for one operation
// (a verification looks at thousands of files in a few folders). Bounded:
// when `limit` folders are open, they are all closed before the next one.
class FolderCache {
 public:
  explicit FolderCache(const Beneath& root, std::size_t limit = 64);
  ~FolderCache();
  FolderCache(const FolderCache&) = delete;
  FolderCache& operator=(const FolderCache&) = delete;

  struct Folder {
    int fd = -1;           // -1: missing, a link, or not a folder
    bool trusted = false;  // it and every folder between it and the root are safely this user's
  };
  // The folder `rel` ("a/b", no leading or trailing "/"; "" is the root),
  // reached without following a link.
  Folder at(std::string_view rel);

 private:
  Folder open_uncached(std::string_view rel);
  const Beneath& root_;
  std::size_t limit_;
  std::unordered_map<std::string, Folder> open_;
};

// A folder of another user found on the way of a write, and where it went.
struct MovedAside {
  std::filesystem::path from;  // where it stood
  std::filesystem::path to;    // where it stands now
};

// Folders below one held folder for one operation that writes (an update
// run): each is opened, made when missing and made private again when
// others can write it (as Beneath::folder with `create` does) once, then
// shared by every thread of the operation, so a file costs its own calls
// only. What it vouches for cannot change under it: every folder it holds
// is this user's alone, and so is each one on the way up to the root.
//
// With an `aside` folder (below the root, made on first use), a folder of
// another user on the way is not removed, which fails when its content is
// not this user's to delete: it is moved into `aside` under a name of its
// own, or, where the kernel refuses to give another user's folder a new
// parent (that needs write permission on the folder itself), renamed in
// place to a name holding ':', which no release path can name. A real
// folder of this user's is then made where it stood. take_moved() hands each
// move over once.
class FolderSet {
 public:
  explicit FolderSet(std::shared_ptr<const Beneath> root, std::string aside = {});
  FolderSet(const FolderSet&) = delete;
  FolderSet& operator=(const FolderSet&) = delete;

  const Beneath& root() const { return *root_; }
  // The folder `rel` ("a/b", no leading or trailing "/"; "" is the root),
  // made with its missing parents.
  FsResult<std::shared_ptr<const Beneath>> made(std::string_view rel);
  // Drops `rel` and every folder below it, to be opened again on the next
  // ask (it was removed, or something in it failed as if it had been).
  void forget(std::string_view rel);
  // The folders moved aside since the last call.
  std::vector<MovedAside> take_moved();

 private:
  FsResult<std::shared_ptr<const Beneath>> made_locked(std::string_view rel);
  // The folder `rel`, named `name` below `parent`, opened and this user's
  // alone.
  int step_locked(const Beneath& parent, std::string_view rel, const std::string& name,
                  const std::filesystem::path& shown, FsError& err);
  FsResult<Unit> move_aside_locked(const Beneath& parent, const std::string& name,
                                   const std::filesystem::path& shown);
  std::shared_ptr<const Beneath> root_;
  std::string aside_;
  std::mutex mu_;
  std::unordered_map<std::string, std::shared_ptr<const Beneath>> open_;
  std::vector<MovedAside> moved_;
  unsigned aside_count_ = 0;
};

}  // namespace base
}  // namespace vdm
