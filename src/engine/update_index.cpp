#include "engine/update_index.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include "base/debug_assert.hpp"
#include "engine/placed_files.hpp"
#include "engine/update_internal.hpp"

namespace vdm {
inline namespace engine {
namespace {

// The file just put in place at `key`, looked at in its folder as the run
// holds it.
std::optional<struct stat> stat_placed(UpdateRun& run, const std::string& key) {
  const auto cut = key.rfind('/');
  auto folder = run.folders->made(cut == std::string::npos ? "" : key.substr(0, cut));
  if (!folder) return std::nullopt;
  auto st = (*folder)->stat(cut == std::string::npos ? key : key.substr(cut + 1));
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return st;
}

// The wait between periodic saves: the interval, or longer while a save
// of the grown index takes long. Read under save_mu.
std::chrono::steady_clock::duration save_wait(const GameContext& ctx, const UpdateRun& run) {
  return std::max<std::chrono::steady_clock::duration>(ctx.timings.index_save_every,
                                                       9 * run.last_save_took);
}

}  // namespace

// A finished job goes into the run's records (one stat and a short lock:
// cheap enough for the worker's own thread).
void store_index_entry(UpdateRun& run, const FileEntry& job) {
  auto key = release_key(job.p);
  if (!key) return;
  auto st = stat_placed(run, *key);
  if (!st) return;
  IdxEntry entry{static_cast<std::uint64_t>(st->st_size),
                 file_time_ms(file_time_from_unix(st->st_mtim.tv_sec, st->st_mtim.tv_nsec)),
                 job.h};
  {
    std::lock_guard index_lock(run.index_mu);
    run.placed.emplace_back(text_hash(*key), placed_file(*st, job.h));
    run.recorded.emplace_back(std::move(*key), std::move(entry));
  }
}

// Whether a periodic save is due; save_run_index asks again under its lock.
bool index_save_due(const GameContext& ctx, UpdateRun& run) {
  std::unique_lock lk(run.save_mu, std::try_to_lock);
  return lk && std::chrono::steady_clock::now() - run.last_index_save > save_wait(ctx, run);
}

// Which of the `paths` (as the index spelt them) resolve to a file of the
// held release: a set as small as the obsolete list, not one of the whole
// release.
PathKeys live_keys_among(GameContext& ctx, const std::vector<std::string>& paths) {
  PathKeys asked, live;
  for (const auto& rel : paths)
    if (auto key = release_key(rel)) asked.insert(std::move(*key));
  if (asked.empty()) return live;
  std::lock_guard lk(ctx.manifest_mu);
  if (!ctx.last_manifest) return live;
  for (const auto& f : ctx.last_manifest->files)
    if (auto key = release_key(f.p); key && asked.contains(*key)) live.insert(std::move(*key));
  return live;
}

void save_run_index(const GameContext& ctx, UpdateRun& run, bool when_due) {
  std::unique_lock save_lock(run.save_mu, std::defer_lock);
  if (when_due) {
    // Another worker's save under way covers this entry soon enough.
    if (!save_lock.try_lock()) return;
    if (std::chrono::steady_clock::now() - run.last_index_save <= save_wait(ctx, run)) return;
  } else {
    save_lock.lock();
  }
  VDM_DEBUGASSERT(!run.saving.exchange(true));
  const auto started = std::chrono::steady_clock::now();
  std::vector<std::pair<std::string, IdxEntry>> fresh;
  {
    std::lock_guard index_lock(run.index_mu);
    fresh.swap(run.recorded);
  }
  for (auto& [key, entry] : fresh) run.installed_index.files.insert_or_assign(std::move(key), std::move(entry));
  save_installed(run.folders->root(), run.installed_index, run.index_text);
  // The workers' short-lived buffers are spread over many threads' heaps,
  // between the index's entries; what they left free goes back here, once
  // a second, instead of adding up to the run's peak.
  return_freed_memory();
  run.last_index_save = std::chrono::steady_clock::now();
  run.last_save_took = run.last_index_save - started;
  run.saving.store(false);
}

}  // namespace engine
}  // namespace vdm
