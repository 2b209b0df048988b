#include "engine/verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <unordered_map>

#include "engine/room.hpp"
#include "store/sha256.hpp"

namespace vdm::inline engine {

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

// A release file as the folder really holds it: a link in its place, or in
// place of a folder on its way, counts as no file, so the update puts a real
// one there instead of trusting whatever the link reaches. Each folder is
// looked at once per verification.
class LinkFreeStat {
 public:
  explicit LinkFreeStat(std::filesystem::path root) : root_(std::move(root)) {}

  bool stat(const std::filesystem::path& file, struct stat& st) {
    if (::lstat(file.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
    return folder_ok(file.parent_path());
  }

 private:
  bool folder_ok(const std::filesystem::path& dir) {
    if (dir == root_ || dir.empty() || dir == dir.parent_path()) return true;
    auto [it, fresh] = known_.try_emplace(dir.string(), false);
    if (!fresh) return it->second;
    struct stat st {};
    bool ok = ::lstat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && folder_ok(dir.parent_path());
    known_[dir.string()] = ok;
    return ok;
  }

  std::filesystem::path root_;
  std::unordered_map<std::string, bool> known_;
};

// What one stat of a listed file gave.
struct Stat {
  bool found = false;
  std::uint64_t size = 0;
  double mtime_ms = 0.0;
  std::string key;  // the resolved path: the one finalisation and the index use
};

// Below this many files one thread stats them all; above it the list is cut
// into contiguous slices, one per thread, each writing only its own slots, so
// the results come back in manifest order whatever the threads' pace.
constexpr std::size_t kFilesPerThread = 2048;
constexpr unsigned kMaxStatThreads = 4;

std::vector<Stat> stat_all(const std::vector<FileEntry>& files,
                           const std::filesystem::path& install_dir) {
  std::vector<Stat> out(files.size());
  auto run = [&](std::size_t from, std::size_t to) {
    LinkFreeStat link_free(install_dir);
    for (std::size_t i = from; i < to; ++i) {
      auto key = release_key(files[i].p);
      struct stat st {};
      if (!key || !link_free.stat(install_dir / *key, st)) continue;
      out[i] = Stat{true, static_cast<std::uint64_t>(st.st_size),
                    file_time_ms(file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec)),
                    std::move(*key)};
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

InstallTarget target_for(GameContext& ctx, const std::filesystem::path& install_dir) {
  InstallTarget t = ctx.install_target ? ctx.install_target() : InstallTarget{};
  t.install_dir = install_dir.string();
  return t;
}

}  // namespace

GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full) {
  return verify_installed(ctx, files, install_dir, pause, full,
                          load_installed(target_for(ctx, install_dir)));
}

GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full, Installed loaded_index) {
  const InstallTarget target = target_for(ctx, install_dir);
  VerifyOutcome out;
  out.index_record = std::move(loaded_index);

  // Scan: metadata only. Anything that cannot be stat'ed is fetched, kept
  // files included.
  std::vector<HashJob> jobs;
  std::vector<Stat> stats = stat_all(files, install_dir);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    Stat& st = stats[i];
    if (!st.found) {
      out.to_fetch.push_back(f);
      continue;
    }
    if (f.keep) continue;
    if (st.size != f.s) {
      out.to_fetch.push_back(f);
      continue;
    }
    if (!full && index_hit(out.index_record, st.key, f, st.size, st.mtime_ms)) continue;
    // Each stat is used once: its key moves into the job (a braced list is
    // evaluated in order, so the path is made first).
    jobs.push_back(HashJob{f, install_dir / st.key, st.size, st.mtime_ms, std::move(st.key)});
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
  for (const HashJob& job : jobs) {
    if (pause && pause->load()) return fail(aborted_error());
    auto on_read = [&](std::size_t n) {
      done += n;
      const auto now = Clock::now();
      if (now - last_record > report_every) {
        last_record = now;
        set_game_state(
            ctx, {{"progress",
                   {{"done", done}, {"total", total}, {"files", count}, {"file", job.entry.p}}}});
      }
    };
    auto digest = sha256_file_sized(job.file_path, buffer, on_read);
    if (digest && digest->hex == job.entry.h) {
      out.index_record.files[job.key] = IdxEntry{job.disk_size, job.mtime_ms, digest->hex};
    } else {
      out.to_fetch.push_back(job.entry);
    }
  }

  save_installed(target, out.index_record);
  return out;
}

}  // namespace vdm::inline engine
