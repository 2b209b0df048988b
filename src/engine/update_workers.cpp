#include "engine/update_workers.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <utility>

#include "base/debug_assert.hpp"
#include "engine/download.hpp"
#include "engine/update_index.hpp"
#include "engine/update_internal.hpp"

namespace vdm {
inline namespace engine {

void sort_by_object_size(const std::vector<FileEntry>& list, std::vector<std::uint32_t>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return list[a].c > list[b].c; });
}

unsigned worker_count(std::uint32_t concurrency, std::size_t jobs) {
  if (concurrency == 0) return 1;
  std::uint64_t n = std::min<std::uint64_t>(concurrency, std::max<std::size_t>(jobs, 1));
  return static_cast<unsigned>(std::min<std::uint64_t>(n, kMaxWorkers));
}

namespace {

// The next job of the queue, or none when the run has stopped (a failed
// job, a pause) or the queue is empty.
const FileEntry* take_job(const GameContext& ctx, UpdateRun& run) {
  {
    std::lock_guard lk(run.error_mu);
    if (run.run_error) return nullptr;
  }
  if (ctx.pause_requested->load()) return nullptr;
  const FileEntry* next = nullptr;
  {
    std::lock_guard lk(run.jobs_mu);
    if (run.next_job >= run.jobs.size()) return nullptr;
    const std::uint32_t at = run.jobs[run.next_job++];
    VDM_DEBUGASSERT(at < run.list->size());
    next = &(*run.list)[at];
  }
  {
    std::lock_guard lk(run.current_mu);
    run.current_file = next->p;
  }
  return next;
}

// A job whose file is in place goes into the run's records.
void record_finished(UpdateRun& run, const FileEntry& job) {
  store_index_entry(run, job);
  run.files_done += 1;
}

// A worker's jobs on one blocking thread, one after another, for as long
// as each puts its file in place at its first attempt: on a busy machine
// every hand-over between the worker's task and the pool is a wake-up that
// waits for a processor, two per file. Gives back the first job that did
// not (its file held by another job, or a failed attempt) for the task to
// finish; none when the worker has no job left.
std::unique_ptr<ObjectDownload> run_jobs_at_once(GameContext& ctx, UpdateRun& run) {
  while (const FileEntry* job = take_job(ctx, run)) {
    auto download =
        std::make_unique<ObjectDownload>(run.folders, ctx, *job, run.done_bytes, run.obsolete);
    const bool placed = download->try_at_once();
    tell_moved_aside(ctx, *run.folders);
    if (!placed) return download;
    record_finished(run, *job);
    // Already on the pool: the save, when due, runs here.
    if (index_save_due(ctx, run)) save_run_index(ctx, run, true);
  }
  return nullptr;
}

}  // namespace

asio::awaitable<void> download_worker(std::shared_ptr<GameContext> ctx,
                                      std::shared_ptr<UpdateRun> run) {
  for (;;) {
    // Closures are named before they are awaited: GCC 12 destroys a
    // closure temporary inside a co_await expression twice.
    auto at_once = [ctx, run] { return run_jobs_at_once(*ctx, *run); };
    auto handed = co_await run_blocking(std::move(at_once));
    if (!handed) {
      // The job the routine held is lost with it: the run must not end
      // "ready" without its file.
      if (!ctx->pause_requested->load())
        run->record_error(
            game_error(ErrorCode::error, "falha interna no download: " + handed.error().text));
      co_return;
    }
    std::unique_ptr<ObjectDownload> download = std::move(*handed);
    if (!download) co_return;

    auto r = co_await download->finish();
    tell_moved_aside(*ctx, *run->folders);
    if (!r) {
      if (!ctx->pause_requested->load()) run->record_error(std::move(r.error()));
      co_return;
    }
    record_finished(*run, download->entry());
    if (index_save_due(*ctx, *run)) {
      // The save's time grows with the index: it goes to the blocking pool.
      auto save = [&] {
        save_run_index(*ctx, *run, true);
        return Unit{};
      };
      (void)co_await run_blocking(std::move(save));
    }
  }
}

asio::awaitable<void> join_workers(GameContext& ctx, UpdateRun& run,
                                   std::vector<JoinHandle<Unit>>& workers) {
  for (auto& w : workers) {
    auto r = co_await w.join();
    if (!r && !ctx.pause_requested->load())
      run.record_error(
          game_error(ErrorCode::error, "falha interna no download: " + r.error().text));
  }
}

asio::awaitable<void> progress_reporter(std::shared_ptr<GameContext> ctx,
                                        std::shared_ptr<UpdateRun> run) {
  using clock = std::chrono::steady_clock;
  double speed = 0.0;
  double last_done = static_cast<double>(run->done_bytes.load());
  auto last_time = clock::now();
  for (;;) {
    // The flag is read before the counters: once it is seen, the workers have
    // ended and the counters are final, so the last record holds them all.
    const bool last = run->stop_progress.load();
    auto now = clock::now();
    double dt = std::chrono::duration<double>(now - last_time).count();
    std::int64_t raw = run->done_bytes.load();
    std::uint64_t done = raw < 0 ? 0 : static_cast<std::uint64_t>(raw);
    if (dt >= 0.5) {
      double rate = (static_cast<double>(done) - last_done) / dt;
      speed = speed > 0 ? 0.3 * rate + 0.7 * speed : rate;
      last_done = static_cast<double>(done);
      last_time = now;
    }
    nlohmann::json eta = nullptr;
    if (speed > 1) {
      double e = std::round((static_cast<double>(run->total) - static_cast<double>(done)) / speed);
      if (std::isfinite(e)) eta = e;
    }
    nlohmann::json speed_v = std::isfinite(speed) ? nlohmann::json(speed) : nlohmann::json(nullptr);
    std::string file;
    {
      std::lock_guard lk(run->current_mu);
      file = run->current_file;
    }
    set_game_state(*ctx, {{"status", GameStatus::updating},
                          {"progress",
                           {{"done", done},
                            {"total", run->total},
                            {"speed", speed_v},
                            {"eta", eta},
                            {"files", run->files},
                            {"filesDone", run->files_done.load()},
                            {"file", file}}}});
    if (last) co_return;
    co_await sleep_for(ctx->timings.reporter_tick);
  }
}

}  // namespace engine
}  // namespace vdm
