#include "store/finalize.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/beneath.hpp"
#include "base/debug_assert.hpp"
#include "base/folder_set.hpp"
#include "base/disk.hpp"
#include "base/fs.hpp"
#include "store/brotli_decode.hpp"
#include "store/sha256.hpp"

namespace vdm {
inline namespace store {
namespace {

constexpr std::size_t kChunk = 1 << 20;       // content moved per step
constexpr std::size_t kObjectRead = 1 << 18;  // of it, compressed bytes read per step
constexpr int kRenameAttempts = 6;

std::string errno_text(int e) { return errno_message(e); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports what close said (NFS and full disks can fail here).
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Streams the object's content through `sink` (digest + temporary file).
// Gives the failure's text, or an empty text on success.
template <class Sink>
std::string copy_plain(int in, PageBuffer& buf, Sink&& sink) {
  for (;;) {
    ssize_t n = read_retrying(in, buf.data(), buf.size());
    if (n < 0) return errno_text(errno);
    if (n == 0) return {};
    if (auto err = sink(buf.data(), static_cast<std::size_t>(n)); !err.empty()) return err;
  }
}

// A Brotli object decoded through the same buffer: its end takes what is
// read, the rest what is decoded.
std::string copy_brotli(int in, PageBuffer& buf, std::uint64_t declared_size,
                        const ContentSink& sink) {
  const std::span<unsigned char> all(buf.data(), buf.size());
  return decode_brotli(in, all.last(kObjectRead), all.first(all.size() - kObjectRead),
                       declared_size, sink);
}

// The partial object, opened without following a link, and the folder that
// holds it (kept open so a verified object can be moved out of it).
struct ObjectFile {
  const Beneath* folder = nullptr;
  std::string name;
  int fd = -1;
};

ObjectFile open_object(const Beneath& parts, const std::string& name) {
  ObjectFile o;
  o.name = name;
  auto fd = parts.open_file(o.name, O_RDONLY);
  if (!fd) {
    errno = fd.error().err;
    return o;
  }
  o.folder = &parts;
  o.fd = *fd;
  return o;
}

// Copy buffers kept between finalisations: a run finalises thousands of
// files, and mapping and unmapping a megabyte for each costs every thread of
// the process a TLB flush. A few are kept, one per finalisation running at
// once in the usual case; more are made when more run, and those go back to
// the system.
class BufferShelf {
 public:
  std::unique_ptr<PageBuffer> take() {
    {
      std::lock_guard lk(mu_);
      if (!kept_.empty()) {
        auto b = std::move(kept_.back());
        kept_.pop_back();
        return b;
      }
    }
    auto b = std::make_unique<PageBuffer>(kChunk);
    return *b ? std::move(b) : nullptr;
  }
  void give(std::unique_ptr<PageBuffer> b) {
    if (!b) return;
    std::lock_guard lk(mu_);
    if (kept_.size() < kKept) kept_.push_back(std::move(b));
  }

 private:
  static constexpr std::size_t kKept = 8;
  std::mutex mu_;
  std::vector<std::unique_ptr<PageBuffer>> kept_;
};

BufferShelf& shelf() {
  static BufferShelf* s = new BufferShelf;  // never destroyed: detached tasks may outlive exit
  return *s;
}

// A buffer from the shelf for as long as it lives.
class ShelfBuffer {
 public:
  ShelfBuffer() : b_(shelf().take()) {}
  ~ShelfBuffer() { shelf().give(std::move(b_)); }
  ShelfBuffer(const ShelfBuffer&) = delete;
  ShelfBuffer& operator=(const ShelfBuffer&) = delete;
  explicit operator bool() const { return b_ != nullptr; }
  PageBuffer& get() { return *b_; }

 private:
  std::unique_ptr<PageBuffer> b_;
};

// A plain object that hashes to `h` is the file itself: instead of a copy it
// moves to the temporary name (one rename within the file system). Gives
// true when it moved, false when it must be copied after all (the parts
// folder is on another file system), and a "hash" failure when it cannot be
// the file (a read failure, another digest).
GameResult<bool> move_verified_object(const ObjectFile& object, PageBuffer& buf,
                                      const Beneath& folder, const std::string& tmp,
                                      const FileEntry& entry) {
  Sha256 digest;
  std::string read_err = copy_plain(object.fd, buf, [&](const unsigned char* p, std::size_t n) {
    digest.update(p, n);
    return std::string();
  });
  if (!read_err.empty()) return fail(game_error(ErrorCode::hash, read_err));
  const std::string hex = digest_to_hex(digest.finish());
  if (hex != entry.h) return fail(game_error(ErrorCode::hash, hash_mismatch_text(hex, entry.h)));
  // Whatever has the temporary name goes first, as create_fresh would.
  (void)folder.remove(tmp);
  if (::renameat(object.folder->fd(), object.name.c_str(), folder.fd(), tmp.c_str()) != 0)
    return false;
  // What moved must be what was hashed; the parts folder is this user's
  // alone, so this holds unless something there was swapped meanwhile.
  struct stat was {}, now {};
  if (::fstat(object.fd, &was) != 0 ||
      ::fstatat(folder.fd(), tmp.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
      was.st_dev != now.st_dev || was.st_ino != now.st_ino) {
    (void)folder.remove(tmp);
    return fail(game_error(ErrorCode::hash, "objeto trocado durante a verificacao"));
  }
  return true;
}

// The target's resolved path split where its folder ends: the folder is
// opened (or taken from the run's set) apart from the name it receives.
struct TargetPath {
  std::string key;         // the resolved release path below the install folder
  std::string parent_rel;  // its folder below the install folder ("" at the top)
  std::string name;        // its last part, the name the file takes there
};

// The target, refused when the path would leave the install folder.
GameResult<TargetPath> target_path(const FileEntry& entry) {
  auto key = release_key(entry.p);
  if (!key) return fail(key.error());
  const auto cut = key->rfind('/');
  TargetPath t;
  t.parent_rel = cut == std::string::npos ? "" : key->substr(0, cut);
  t.name = cut == std::string::npos ? *key : key->substr(cut + 1);
  t.key = std::move(*key);
  return t;
}

// Its folder (and the install folder itself when missing), where an
// obsolete file may stand; a link where a folder belongs is replaced by a
// real folder, never followed.
GameResult<std::shared_ptr<const Beneath>> target_folder(FolderSet& folders,
                                                         const TargetPath& target,
                                                         const PathKeys& obsolete) {
  clear_folders_of(folders.root(), target.key, obsolete);
  auto made = folders.made(target.parent_rel);
  if (!made) return fail(game_error(ErrorCode::io, made.error().text));
  return std::move(*made);
}

// A failure once the target's folder is open may come from a folder removed
// under the run: the next attempt opens it afresh.
struct ForgetOnFailure {
  FolderSet& folders;      // the operation's folder set
  const std::string& rel;  // the target's folder in it
  bool done = false;       // the file took its place; the folder stands
  ~ForgetOnFailure() {
    if (!done) folders.forget(rel);
  }
};

// The temporary file, created afresh (a link or a second name planted
// there is unlinked, never written through), filled by `fill` through a
// sink that hashes what it writes; kept only when that hashes to `h`.
template <class Fill>
GameResult<Unit> write_temporary(const Beneath& folder, const std::string& tmp,
                                 const FileEntry& entry, Fill&& fill) {
  auto created = folder.create_fresh(tmp);
  if (!created) return fail(game_error(ErrorCode::io, created.error().text));
  Fd out(*created);

  // One pass: decode, hash, write.
  Sha256 digest;
  auto sink = [&](const unsigned char* p, std::size_t n) -> std::string {
    digest.update(p, n);
    if (int e = write_all(out.get(), p, n)) return errno_text(e);
    return {};
  };
  std::string err = fill(sink);
  if (err.empty())
    if (int e = out.close_checked()) err = errno_text(e);
  if (!err.empty()) {
    (void)folder.remove(tmp);
    return fail(game_error(ErrorCode::hash, err));
  }

  // Only content that hashes to `h` may replace the target.
  const std::string hex = digest_to_hex(digest.finish());
  if (hex != entry.h) {
    (void)folder.remove(tmp);
    return fail(game_error(ErrorCode::hash, hash_mismatch_text(hex, entry.h)));
  }
  return ok_status<GameError>();
}

// The proven content under the temporary name, by the cheapest way the
// object allows. Gives whether the object itself moved there.
GameResult<bool> place_temporary(const ObjectFile& object, const Fd& in, PageBuffer& buf,
                                 const Beneath& folder, const std::string& tmp,
                                 const FileEntry& entry) {
  const bool brotli = entry.z && *entry.z == "br";
  if (!brotli) {
    auto verified = move_verified_object(object, buf, folder, tmp, entry);
    if (!verified) return fail(std::move(verified).error());
    if (*verified) return true;
    if (::lseek(in.get(), 0, SEEK_SET) != 0)
      return fail(game_error(ErrorCode::io, errno_text(errno)));
  }
  auto copy = [&](const auto& sink) {
    return brotli ? copy_brotli(in.get(), buf, entry.s, sink) : copy_plain(in.get(), buf, sink);
  };
  if (auto copied = write_temporary(folder, tmp, entry, copy); !copied)
    return fail(std::move(copied).error());
  return false;
}

// Only a locked target is waited for and tried again; any other refusal is
// final.
GameResult<Unit> rename_into_place(const Beneath& folder, const std::string& tmp,
                                   const std::string& name, const FileEntry& entry,
                                   std::chrono::milliseconds rename_wait) {
  int last_errno = 0;
  bool locked = false;
  for (int attempt = 1; attempt <= kRenameAttempts; ++attempt) {
    auto renamed = folder.rename(tmp, name);
    if (renamed) return ok_status<GameError>();
    last_errno = renamed.error().err;
    locked = is_locked_error(std::error_code(last_errno, std::system_category()));
    if (!locked || attempt == kRenameAttempts) break;
    std::this_thread::sleep_for(rename_wait * attempt);
  }
  return fail(game_error(locked ? ErrorCode::game_running : ErrorCode::io,
                         entry.p + ": " + errno_text(last_errno)));
}

// A moved object that cannot take the target's place goes back to the
// parts folder, so the next attempt or run need not fetch it again.
void drop_temporary(const Beneath& folder, const std::string& tmp, const ObjectFile& object,
                    bool moved) {
  if (!moved || ::renameat(folder.fd(), tmp.c_str(), object.folder->fd(), object.name.c_str()) != 0)
    (void)folder.remove(tmp);
}

}  // namespace

std::string hash_mismatch_text(std::string_view computed, std::string_view expected) {
  return "hash diferente (" + std::string(computed.substr(0, 12)) +
         " != " + std::string(expected.substr(0, 12)) + ")";
}

namespace {

// What every finalisation shares around its temporary file: the target's
// folder (from the run's set), the temporary name, and the one rename over
// the target once `place` has put proven content under that name. `place`
// gives whether the object itself moved there; `drop` takes the temporary
// away again when the rename fails.
template <class Place, class Drop>
GameResult<Unit> finalize_with(FolderSet& folders, const FileEntry& entry,
                               std::chrono::milliseconds rename_wait, const PathKeys& obsolete,
                               Place&& place, Drop&& drop) {
  auto target = target_path(entry);
  if (!target) return fail(std::move(target).error());
  auto made = target_folder(folders, *target, obsolete);
  if (!made) return fail(std::move(made).error());
  const std::shared_ptr<const Beneath> folder = std::move(*made);
  ForgetOnFailure forget_on_failure{folders, target->parent_rel};

  const std::string tmp = temporary_path_for(target->name).string();
  auto moved = place(*folder, tmp);
  if (!moved) return fail(std::move(moved).error());

  // One rename replaces the target; a locked target gets time to free up.
  // An obsolete folder at the target goes first, now that the file is proven.
  clear_folder_in(*folder, target->name, target->key, obsolete);
  auto replaced = rename_into_place(*folder, tmp, target->name, entry, rename_wait);
  if (replaced) {
    forget_on_failure.done = true;
    return replaced;
  }
  drop(*folder, tmp, *moved);
  return replaced;
}

}  // namespace

GameResult<Unit> finalize_download(FolderSet& folders, const FileEntry& entry, const Beneath& parts,
                                   const std::string& object_name,
                                   std::chrono::milliseconds rename_wait,
                                   const PathKeys& obsolete) {
  ObjectFile object = open_object(parts, object_name);
  if (object.fd < 0) return fail(game_error(ErrorCode::io, errno_text(errno)));
  Fd in(object.fd);
  ShelfBuffer chunk;
  if (!chunk) return fail(game_error(ErrorCode::hash, errno_text(ENOMEM)));
  auto place = [&](const Beneath& folder, const std::string& tmp) {
    return place_temporary(object, in, chunk.get(), folder, tmp, entry);
  };
  auto drop = [&](const Beneath& folder, const std::string& tmp, bool moved) {
    drop_temporary(folder, tmp, object, moved);
  };
  return finalize_with(folders, entry, rename_wait, obsolete, place, drop);
}

GameResult<Unit> finalize_received(FolderSet& folders, const FileEntry& entry,
                                   std::span<const unsigned char> object,
                                   std::chrono::milliseconds rename_wait,
                                   const PathKeys& obsolete) {
  VDM_DEBUGASSERT(!(entry.z && *entry.z == "br"));  // only a plain object is the file itself
  auto place = [&](const Beneath& folder, const std::string& tmp) -> GameResult<bool> {
    auto whole = [&](const auto& sink) { return sink(object.data(), object.size()); };
    if (auto written = write_temporary(folder, tmp, entry, whole); !written)
      return fail(std::move(written).error());
    return false;
  };
  auto drop = [](const Beneath& folder, const std::string& tmp, bool) {
    (void)folder.remove(tmp);
  };
  return finalize_with(folders, entry, rename_wait, obsolete, place, drop);
}

}  // namespace store
}  // namespace vdm
