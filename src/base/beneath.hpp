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
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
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

// The install folder held by one operation (a check, an update run): opened
// once and the rule of folder_trust applied to that descriptor (the folder,
// its ".vdmlauncher", every folder above it). The operation hands the hold,
// or the FolderSet made from it, to every step that touches the folder, so a
// folder renamed or swapped for another after the rule was applied is never
// the one written to. Nothing is registered by path: two holds of one path
// are two folders when the path was swapped between them, and each
// operation works in its own.
class FolderHold {
 public:
  static FsResult<FolderHold> take(const std::filesystem::path& dir, bool create);
  FolderHold(FolderHold&& other) noexcept = default;
  FolderHold& operator=(FolderHold&&) = delete;
  FolderHold(const FolderHold&) = delete;
  FolderHold& operator=(const FolderHold&) = delete;
  ~FolderHold() = default;

  const Beneath& folder() const { return *folder_; }
  // The held descriptor itself, to root a FolderSet on.
  const std::shared_ptr<const Beneath>& shared() const { return folder_; }

 private:
  explicit FolderHold(std::shared_ptr<const Beneath> folder) : folder_(std::move(folder)) {}
  std::shared_ptr<const Beneath> folder_;
};

// The folder, its ".vdmlauncher" when that is a real folder, and every folder
// above it, judged on the opened descriptor.
FsResult<Unit> trust_install_folder(const Beneath& dir);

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

// `rel` as the folder part and the last name ("a/b/c" -> "a/b", "c").
std::pair<std::filesystem::path, std::string> split_last(const std::filesystem::path& rel);

// Writes what `produce` hands its writer, piece by piece, into `dir` under
// `tmp_name` (created fresh), then renames it over `name`, so a large text
// never needs to be held whole. Readers see the old or the new content, never
// a half-written file; a planted link at either name is never followed.
// A writer that fails returns false; `produce` should stop then.
using PieceWriter = std::function<bool(std::string_view)>;
FsResult<Unit> write_replace_in_pieces(const Beneath& dir, const std::string& name,
                                       const std::string& tmp_name,
                                       const std::function<void(const PieceWriter&)>& produce);
// The same with the whole content at once.
FsResult<Unit> write_replace_in(const Beneath& dir, const std::string& name,
                                const std::string& tmp_name, std::string_view bytes);

// The whole file `rel` below `dir`, read without following any link; `dir`
// is opened by its path and must pass folder_trust.
Result<std::string, std::string> read_beneath(const std::filesystem::path& dir,
                                              const std::filesystem::path& rel);
// The same below a folder already open.
Result<std::string, std::string> read_beneath(const Beneath& dir,
                                              const std::filesystem::path& rel);

// Creates `dir` and its missing parents with mode 0755 (the umask may take
// more away). An existing folder is success.
FsResult<Unit> make_folders(const std::filesystem::path& dir);

// Whether the openat2 path is in use (false: the per-component walk).
bool beneath_uses_openat2();

// Takes the per-component walk from now on, as on a kernel without openat2
// (tests run both paths).
void beneath_use_walk_only();

}  // namespace base
}  // namespace vdm
