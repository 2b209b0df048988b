#include "engine/verify.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "base/beneath.hpp"
#include "base/folder_set.hpp"
#include "base/folder_trust.hpp"
#include "base/disk.hpp"
#include "engine/room.hpp"
#include "store/sha256.hpp"

namespace vdm {
inline namespace engine {

namespace {

using Clock = std::chrono::steady_clock;

// An index entry vouches for a file when it was recorded for the same expected
// digest and the file still has the recorded size and last-write time.
bool index_hit(const Installed& idx, const std::string& key, const FileEntry& f, std::uint64_t size,
               double mtime_ms) {
  if (idx.files.empty()) return false;
  auto it = idx.files.find(key);
  if (it == idx.files.end()) return false;
  const IdxEntry& e = it->second;
  return e.h == f.h && e.s == size && std::fabs(e.m - mtime_ms) < 2.0;
}

// What one stat of a listed file gave.
struct FileStat {
  bool trusted = false;  // it and its folders are this user's and nobody else can write them
  std::uint64_t size = 0;
  double mtime_ms = 0.0;
};

// What the scan decided for one listed file. Kept small: the scan holds one
// for every file of the release at once.
enum class Verdict : std::uint8_t {
  fetch,   // missing, not a plain file, not vouched for, or of the wrong size
  good,    // the index vouches for it, or it is a kept file that exists
  digest,  // present with the right size: its content decides
};
struct Scanned {
  Verdict verdict = Verdict::fetch;
  std::uint64_t size = 0;  // size on disk, for a digest
  double mtime_ms = 0.0;   // file_time_ms of its last-write time, for a digest
};

// The folder part and the last name of a resolved key, as views into it
// (the name ends where the key does, so it is NUL-terminated).
std::pair<std::string_view, const char*> split_key(const std::string& key) {
  const auto cut = key.rfind('/');
  if (cut == std::string::npos) return {std::string_view(), key.c_str()};
  return {std::string_view(key).substr(0, cut), key.c_str() + cut + 1};
}

// The folders of one walk: the one its last file was in is kept at hand,
// so a walk grouped by folder asks the cache once per folder, not per file.
class FolderWalk {
 public:
  explicit FolderWalk(const Beneath& root) : cache_(root) {}
  FolderCache::Folder at(std::string_view rel) {
    if (held_ && rel == rel_) return folder_;
    folder_ = cache_.at(rel);
    rel_.assign(rel);
    held_ = true;
    return folder_;
  }

 private:
  FolderCache cache_;
  bool held_ = false;
  std::string rel_;
  FolderCache::Folder folder_;
};

// The folder part of a listed path as spelt (either separator). Paths that
// resolve alike may be spelt apart; they only cost their folder a second
// visit, since the walk's order changes no verdict.
std::string_view spelt_folder(const std::string& p) {
  const auto cut = p.find_last_of("/\\");
  return cut == std::string::npos ? std::string_view() : std::string_view(p).substr(0, cut);
}

// A release file as the folder really holds it, looked at relative to its
// folder's descriptor: a link in its place, or in place of a folder on its
// way, counts as no file, so the update puts a real one there instead of
// trusting whatever the link reaches. A file or folder that another user
// owns or can write is found but never vouched for: it could have been
// swapped under a kept size and time.
bool stat_beneath(FolderWalk& folders, const std::string& key, FileStat& out) {
  const auto [parent, name] = split_key(key);
  const FolderCache::Folder dir = folders.at(parent);
  struct stat st {};
  if (dir.fd < 0 || ::fstatat(dir.fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return false;
  out.trusted = dir.trusted && st.st_uid == ::geteuid() && !others_can_write_at(dir.fd, name, st);
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.mtime_ms = file_time_ms(file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
  return true;
}

// The verdict for a listed file found on disk as `st` under `key`. Reads
// the index only, so the scan's threads share it.
Scanned judge(const FileEntry& f, const std::string& key, const FileStat& st,
              const Installed& index, bool full) {
  if (f.keep && st.trusted) return {Verdict::good};
  if (!st.trusted || st.size != f.s) return {Verdict::fetch};
  if (!full && index_hit(index, key, f, st.size, st.mtime_ms)) return {Verdict::good};
  return {Verdict::digest, st.size, st.mtime_ms};
}

}  // namespace

std::vector<std::uint32_t> folder_order(const std::vector<FileEntry>& files) {
  // Each file's folder as a number, first seen first; a file in the folder
  // of the one before it costs no lookup.
  std::vector<std::uint32_t> group(files.size());
  std::vector<std::uint32_t> start;  // files per folder, then where each folder's run begins
  std::unordered_map<std::string_view, std::uint32_t> ids;
  std::string_view last;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string_view folder = spelt_folder(files[i].p);
    if (i == 0 || folder != last) {
      auto [it, fresh] = ids.try_emplace(folder, static_cast<std::uint32_t>(start.size()));
      if (fresh) start.push_back(0);
      last = folder;
      group[i] = it->second;
    } else {
      group[i] = group[i - 1];
    }
    ++start[group[i]];
  }
  std::uint32_t at = 0;
  for (auto& n : start) at += std::exchange(n, at);
  // A stable counting sort: manifest order within each folder.
  std::vector<std::uint32_t> order(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) order[start[group[i]]++] = static_cast<std::uint32_t>(i);
  return order;
}

namespace {

// Below this many files one thread stats them all; above it the walk is cut
// into contiguous slices, one per thread, each writing only its own slots, so
// the results come back in manifest order whatever the threads' pace.
constexpr std::size_t kFilesPerThread = 2048;
constexpr unsigned kMaxStatThreads = 4;

std::vector<Scanned> scan_all(const std::vector<FileEntry>& files,
                              const std::vector<std::uint32_t>& order, const Beneath* root,
                              const Installed& index, bool full) {
  std::vector<Scanned> out(files.size());
  if (!root) return out;
  auto run = [&](std::size_t from, std::size_t to) {
    FolderWalk folders(*root);
    for (std::size_t k = from; k < to; ++k) {
      const std::uint32_t i = order[k];
      auto key = release_key(files[i].p);
      FileStat st;
      if (key && stat_beneath(folders, *key, st)) out[i] = judge(files[i], *key, st, index, full);
    }
  };
  const unsigned threads = static_cast<unsigned>(
      std::min<std::size_t>({kMaxStatThreads, std::max(1u, std::thread::hardware_concurrency()),
                             files.size() / kFilesPerThread + 1}));
  if (threads <= 1) {
    run(0, files.size());
    return out;
  }
  std::vector<std::jthread> pool;
  const std::size_t slice = (files.size() + threads - 1) / threads;
  for (unsigned t = 1; t < threads; ++t)
    pool.emplace_back(run, std::min(files.size(), t * slice),
                      std::min(files.size(), (t + 1) * slice));
  run(0, std::min(files.size(), slice));
  pool.clear();  // joins: every slot is written before `out` moves
  return out;
}

// The digest of a job's file, opened beneath its folder's descriptor
// without following a link.
Result<FileDigest, std::string> digest_beneath(FolderWalk& folders, const HashJob& job,
                                               std::vector<unsigned char>& buffer,
                                               const std::function<void(std::size_t)>& on_read) {
  const auto [parent, name] = split_key(job.key);
  const FolderCache::Folder dir = folders.at(parent);
  if (dir.fd < 0) return fail(job.key + ": missing");
  // O_NONBLOCK: a FIFO planted at a game path must not hang the check.
  int fd = ::openat(dir.fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(job.key + ": " + errno_message(errno));
  auto digest = sha256_fd_sized(fd, job.key, buffer, on_read);
  ::close(fd);
  return digest;
}

}  // namespace

GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full) {
  // An operation of its own: the folder opened once, by its path.
  auto root = Beneath::open(install_dir, {});
  const Beneath* held = root ? &*root : nullptr;
  return verify_installed(ctx, files, held, pause, full, held ? load_installed(*held) : Installed{});
}

GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const Beneath* root,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full, Installed loaded_index) {
  VerifyOutcome out;
  out.index_record = std::move(loaded_index);

  // Scan: metadata only. Anything that cannot be stat'ed is fetched, kept
  // files included.
  std::vector<HashJob> jobs;
  // The folder as this operation holds it: every look below goes through its
  // descriptor. None (a folder not made yet) holds no file.
  {
    // Both walks go folder by folder; the digests too, since a repair
    // digests every file.
    const std::vector<std::uint32_t> order = folder_order(files);
    const std::vector<Scanned> scanned = scan_all(files, order, root, out.index_record, full);
    for (std::size_t i = 0; i < files.size(); ++i)
      if (scanned[i].verdict == Verdict::fetch) out.to_fetch.push_back(static_cast<std::uint32_t>(i));
    for (std::uint32_t at : order) {
      const Scanned& sc = scanned[at];
      if (sc.verdict != Verdict::digest) continue;
      // The scan resolved this path already; resolving it again here costs
      // less than keeping a key for every file of the release.
      jobs.push_back(HashJob{at, &files[at], sc.size, sc.mtime_ms, release_key(files[at].p).value()});
    }
  }
  if (jobs.empty()) return out;

  std::uint64_t total = 0;
  for (const auto& j : jobs) total = add_saturating(total, j.disk_size);
  const auto count = static_cast<std::uint64_t>(jobs.size());
  const auto report_every = ctx.timings.verify_report;
  std::uint64_t done = 0;
  // Starts far enough back that the first read always reports.
  Clock::time_point last_record =
      Clock::now() - std::max<Clock::duration>(std::chrono::seconds(1),
                                               report_every + std::chrono::milliseconds(1));
  set_game_state(ctx, {{"status", GameStatus::verifying},
                       {"progress", {{"done", 0}, {"total", total}, {"files", count}}}});

  std::vector<unsigned char> buffer(kHashBufferSize);
  FolderWalk folders(*root);
  std::vector<std::uint32_t> mismatched;  // in the walk's order until the end
  for (const HashJob& job : jobs) {
    if (pause && pause->load()) return fail(aborted_error());
    auto on_read = [&](std::size_t n) {
      done += n;
      const auto now = Clock::now();
      if (now - last_record > report_every) {
        last_record = now;
        set_game_state(
            ctx, {{"progress",
                   {{"done", done}, {"total", total}, {"files", count}, {"file", job.entry->p}}}});
      }
    };
    auto digest = digest_beneath(folders, job, buffer, on_read);
    if (digest && digest->hex == job.entry->h) {
      out.index_record.files[job.key] = IdxEntry{job.disk_size, job.mtime_ms, digest->hex};
    } else {
      mismatched.push_back(job.at);
    }
  }
  std::sort(mismatched.begin(), mismatched.end());
  out.to_fetch.insert(out.to_fetch.end(), mismatched.begin(), mismatched.end());

  save_installed(*root, out.index_record);
  return out;
}

}  // namespace engine
}  // namespace vdm
