#include "engine/verify.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

#include "store/sha256.hpp"

namespace vdm::inline engine {

namespace {

using Clock = std::chrono::steady_clock;

// An index entry vouches for a file when it was recorded for the same expected
// digest and the file still has the recorded size and last-write time.
bool index_hit(const Installed& idx, const FileEntry& f, std::uint64_t size, double mtime_ms) {
  if (idx.files.empty()) return false;
  auto it = idx.files.find(f.p);
  if (it == idx.files.end()) return false;
  const IdxEntry& e = it->second;
  return e.h == f.h && e.s == size && std::fabs(e.m - mtime_ms) < 2.0;
}

// What one stat of a listed file gave.
struct Stat {
  bool found = false;
  std::uint64_t size = 0;
  double mtime_ms = 0.0;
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
    for (std::size_t i = from; i < to; ++i) {
      struct stat st {};
      if (::stat((install_dir / files[i].p).c_str(), &st) != 0) continue;
      out[i] = Stat{true, static_cast<std::uint64_t>(st.st_size),
                    file_time_ms(file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec))};
    }
  };
  const unsigned threads = static_cast<unsigned>(std::min<std::size_t>(
      {kMaxStatThreads, std::max(1u, std::thread::hardware_concurrency()),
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
  const std::vector<Stat> stats = stat_all(files, install_dir);
  for (std::size_t i = 0; i < files.size(); ++i) {
    const FileEntry& f = files[i];
    const Stat& st = stats[i];
    if (!st.found) {
      out.to_fetch.push_back(f);
      continue;
    }
    if (f.keep) continue;
    if (st.size != f.s) {
      out.to_fetch.push_back(f);
      continue;
    }
    if (!full && index_hit(out.index_record, f, st.size, st.mtime_ms)) continue;
    jobs.push_back(HashJob{f, install_dir / f.p, st.size, st.mtime_ms});
  }
  if (jobs.empty()) return out;

  std::uint64_t total = 0;
  for (const auto& j : jobs) total += j.disk_size;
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
      out.index_record.files[job.entry.p] = IdxEntry{job.disk_size, job.mtime_ms, digest->hex};
    } else {
      out.to_fetch.push_back(job.entry);
    }
  }

  save_installed(target, out.index_record);
  return out;
}

}  // namespace vdm::inline engine
