#include "engine/update.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <utility>

#include "async/runtime.hpp"
#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "base/debug_assert.hpp"
#include "base/folder_hold.hpp"
#include "base/folder_set.hpp"
#include "base/fs.hpp"
#include "engine/check.hpp"
#include "engine/download.hpp"
#include "engine/game_running.hpp"
#include "engine/placed_files.hpp"
#include "engine/room.hpp"
#include "engine/update_index.hpp"
#include "engine/update_internal.hpp"
#include "engine/update_workers.hpp"

namespace vdm {
inline namespace engine {
namespace {

constexpr const char* kFallbackExe = "otclient.exe";

// Deletes the installed file at `key` (a resolved release path) without
// following a link: a file reached only through a linked folder is not in the
// install folder and stays.
void remove_installed_file(const Beneath& install_dir, const std::string& key) {
  auto [parent, name] = split_last(key);
  if (auto folder = install_dir.folder(parent, false)) (void)folder->remove(name);
}

// Join handles carry a value; the reporter and the workers have none.
asio::awaitable<Unit> as_unit(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

// The release the last check accepted: its head only, since its file
// list may be large and the pending list holds what the run needs of it.
std::optional<Manifest> release_head(GameContext& ctx) {
  std::lock_guard lk(ctx.manifest_mu);
  if (!ctx.last_manifest) return std::nullopt;
  return Manifest{.version = ctx.last_manifest->version,
                  .exe = ctx.last_manifest->exe,
                  .args = ctx.last_manifest->args,
                  .files = {}};
}

// Jobs, largest first: positions in the list the pending files share.
std::vector<std::uint32_t> queue_jobs(GameContext& ctx, UpdateRun& run) {
  std::vector<std::uint32_t> jobs;
  {
    std::lock_guard lk(ctx.pending_mu);
    if (ctx.pending) {
      run.list = ctx.pending->list();
      jobs = ctx.pending->positions();
    }
  }
  sort_by_object_size(*run.list, jobs);
  return jobs;
}

// Where the run works and what it may clear are fixed before the workers
// share them, and taken once so a settings change cannot split the run.
void fix_run_places(GameContext& ctx, UpdateRun& run) {
  {
    // What the release dropped may be cleared where it stands in the way.
    std::lock_guard lk(ctx.obsolete_mu);
    auto obsolete = std::make_shared<PathKeys>();
    for (const auto& rel : ctx.obsolete_files)
      if (auto key = release_key(rel)) obsolete->insert(std::move(*key));
    run.obsolete = std::move(obsolete);
  }
  run.target = ctx.install_target();
  run.install_dir = run.target.install_dir;
}

// Taking the hold judges and may create the folder: disk work, so it goes to
// the blocking pool.
asio::awaitable<GameResult<std::shared_ptr<FolderHold>>> hold_run_folder(
    const std::filesystem::path& install_dir) {
  auto hold_job = [dir = install_dir]() -> GameResult<std::shared_ptr<FolderHold>> {
    auto hold = FolderHold::take(dir, true);
    if (!hold) return fail(folder_error(hold.error()));
    return std::make_shared<FolderHold>(std::move(hold.value()));
  };
  auto held = co_await run_blocking(std::move(hold_job));
  if (!held) co_return fail(game_error(ErrorCode::error, held.error().text));
  if (!held.value()) co_return fail(std::move(held.value().error()));
  co_return std::move(held.value().value());
}

// The reporter's totals cover every job, those an earlier run placed too:
// their bytes count as done from the start.
void count_totals(UpdateRun& run, const std::vector<std::uint32_t>& jobs) {
  for (std::uint32_t at : jobs) run.total = add_saturating(run.total, (*run.list)[at].c);
  run.files = jobs.size();
}

// The game-running test, before anything is replaced.
GameResult<Unit> game_closed(const UpdateRun& run, const FolderHold& hold,
                             const Manifest& manifest, const std::vector<std::uint32_t>& jobs) {
  std::string exe = manifest.exe;
  if (exe.empty()) exe = load_installed(hold.folder()).exe.value_or(kFallbackExe);
  return game_not_running(hold.folder(), exe, *run.list, jobs);
}

// Room for every object and its decoded file side by side, plus 5 %,
// and for every file and folder the run creates.
GameResult<Unit> room_for_jobs(const UpdateRun& run, const std::vector<std::uint32_t>& jobs) {
  if (auto free = free_room(run.install_dir))
    if (auto shortfall =
            room_shortfall(room_needed(*run.list, jobs, worker_count(kMaxWorkers, jobs.size())),
                           *free))
      return fail(std::move(*shortfall));
  return ok_status<GameError>();
}

// Totals, and what earlier runs left in the parts folder. A partial
// object larger than its object can never be continued: it goes now, so
// the counter starts equal to the bytes actually held. An object named by
// two jobs is counted once (the second job fetches it again in full).
void count_partial_objects(const UpdateRun& run, const Beneath& parts,
                           const std::vector<std::uint32_t>& jobs, std::int64_t& held) {
  std::set<std::string> seen;
  for (std::uint32_t at : jobs) {
    const FileEntry& j = (*run.list)[at];
    if (!valid_object_name(j)) continue;
    std::string name = remote_file_path(j);
    if (!seen.insert(name).second) continue;
    // Only a plain file of one name is a partial object; the download
    // replaces anything else.
    auto st = parts.stat(name);
    if (!st || !S_ISREG(st->st_mode) || st->st_nlink != 1) continue;
    auto size = static_cast<std::uint64_t>(st->st_size);
    if (size > j.c)
      (void)parts.remove(name);
    else
      held += static_cast<std::int64_t>(size);
  }
}

// Everything the run checks and clears before a byte is fetched, so that a
// refusal leaves the install folder as it was. Blocking.
GameResult<Unit> prepare_run(UpdateRun& run, const FolderHold& hold, const Manifest& manifest,
                             std::vector<std::uint32_t>& jobs, const PlacedFiles& earlier) {
  if (auto free = game_closed(run, hold, manifest, jobs); !free) return free;

  // Parts folder, links in its place replaced by real folders.
  auto launcher = run.folders->made(kLauncherFolderName);
  if (!launcher) return fail(folder_error(launcher.error()));
  auto parts = run.folders->made(kPartsFolder);
  if (!parts) return fail(game_error(ErrorCode::io, parts.error().text));

  std::int64_t held = 0;
  run.placed.reserve(jobs.size());
  jobs = skip_placed_jobs(run, std::move(jobs), earlier, held);

  if (auto room = room_for_jobs(run, jobs); !room) return room;
  count_partial_objects(run, **parts, jobs, held);
  run.done_bytes = held;
  return ok_status<GameError>();
}

// Preparation, blocking file work. What earlier runs placed goes back to the
// context when it fails, so the next run may still skip those files.
asio::awaitable<GameResult<Unit>> prepare_on_pool(const std::shared_ptr<GameContext>& ctx,
                                                  const std::shared_ptr<UpdateRun>& run,
                                                  const std::shared_ptr<FolderHold>& hold,
                                                  const std::optional<Manifest>& manifest,
                                                  std::vector<std::uint32_t>& jobs,
                                                  PlacedFiles& earlier) {
  auto prepare = [ctx, run, hold, &manifest, &jobs, &earlier]() -> GameResult<Unit> {
    return prepare_run(*run, *hold, *manifest, jobs, earlier);
  };
  auto prepared = co_await run_blocking(std::move(prepare));
  if (!prepared || !*prepared) hand_back_placed(*ctx, std::move(earlier));
  if (!prepared) co_return fail(game_error(ErrorCode::error, prepared.error().text));
  if (!*prepared) co_return fail(std::move(prepared->error()));
  earlier = {};
  co_return ok_status<GameError>();
}

// Index and queue.
asio::awaitable<void> load_run_index(const std::shared_ptr<UpdateRun>& run) {
  auto load = [run] { return load_installed(run->folders->root()); };
  auto loaded = co_await run_blocking(std::move(load));
  run->installed_index = loaded ? std::move(*loaded) : Installed{};
  run->last_index_save = std::chrono::steady_clock::now();
}

// Workers, awaited in start order.
asio::awaitable<void> run_workers(const std::shared_ptr<GameContext>& ctx,
                                  const std::shared_ptr<UpdateRun>& run,
                                  std::vector<std::uint32_t>& jobs) {
  unsigned k = worker_count(ctx->install_target().concurrency, jobs.size());
  run->jobs = std::move(jobs);
  std::vector<JoinHandle<Unit>> workers;
  workers.reserve(k);
  for (unsigned i = 0; i < k; ++i)
    workers.push_back(
        spawn_joinable(as_unit(download_worker(ctx, run))));
  co_await join_workers(*ctx, *run, workers);
}

// The index, whatever the outcome.
asio::awaitable<void> save_final_index(const std::shared_ptr<GameContext>& ctx,
                                       const std::shared_ptr<UpdateRun>& run) {
  auto save = [ctx, run] {
    save_run_index(*ctx, *run, false);
    return Unit{};
  };
  (void)co_await run_blocking(std::move(save));
}

// A pause wins over an error.
std::optional<GameError> stop_reason(const GameContext& ctx, UpdateRun& run) {
  std::optional<GameError> stopped;
  if (ctx.pause_requested->load()) {
    stopped = aborted_error();
  } else {
    std::lock_guard lk(run.error_mu);
    if (run.run_error) {
      stopped = std::move(*run.run_error);
      run.run_error.reset();
    }
  }
  return stopped;
}

// Success: obsolete files go, the index names the release. A path
// that resolves to a file of the release is never deleted, however the
// index spelt it.
asio::awaitable<void> finish_release(const std::shared_ptr<GameContext>& ctx,
                                     const std::shared_ptr<UpdateRun>& run, Installed& index,
                                     const std::optional<Manifest>& manifest) {
  std::vector<std::string> obsolete;
  {
    std::lock_guard lk(ctx->obsolete_mu);
    obsolete.swap(ctx->obsolete_files);
  }
  const PathKeys live = live_keys_among(*ctx, obsolete);
  auto finish = [run, &index, &obsolete, &manifest, &live] {
    for (const auto& rel : obsolete) {
      auto key = release_key(rel);
      if (key && !live.contains(*key))
        remove_installed_file(run->folders->root(), *key);
      if (!key || !live.contains(*key)) index.files.erase(rel);
    }
    index.version = manifest->version;
    index.exe = manifest->exe;
    index.args = manifest->args;
    save_installed(run->folders->root(), index, run->index_text);
    if (auto launcher = open_launcher_folder(run->folders->root(), false))
      (void)launcher->remove_tree("parts");
    return Unit{};
  };
  (void)co_await run_blocking(std::move(finish));
}

// Nothing is left to fetch once the files are in place, and the page learns
// the installed release is the one the check found.
void mark_ready(GameContext& ctx, const Manifest& manifest) {
  {
    std::lock_guard lk(ctx.pending_mu);
    ctx.pending = PendingFiles{};
  }
  set_game_state(ctx, {{"status", GameStatus::ready},
                       {"progress", nullptr},
                       {"download", nullptr},
                       {"offline", false},
                       {"localVersion", manifest.version},
                       {"justUpdated", true}});
}

}  // namespace

// The page is told, once, of every folder of another user that the run's
// folders moved out of a release file's way, and where it went.
void tell_moved_aside(GameContext& ctx, FolderSet& folders) {
  std::vector<MovedAside> moved = folders.take_moved();
  if (moved.empty()) return;
  nlohmann::json list = nlohmann::json::array();
  std::string text = "pasta de outro usuario movida para fora do caminho do jogo:";
  for (const auto& m : moved) {
    list.push_back({{"from", m.from.string()}, {"to", m.to.string()}});
    text += " " + m.from.string() + " -> " + m.to.string();
  }
  set_game_state(ctx, {{"notice",
                        {{"id", ++ctx.notices},
                         {"code", "moved-aside"},
                         {"message", text},
                         {"moved", std::move(list)}}}});
}

void UpdateRun::record_error(GameError e) {
  std::lock_guard lk(error_mu);
  run_error = std::move(e);
}

asio::awaitable<GameResult<Unit>> run_update(std::shared_ptr<GameContext> ctx) {
  const std::optional<Manifest> manifest = release_head(*ctx);
  if (!manifest) co_return fail(game_error(ErrorCode::error, "sem manifesto"));

  auto run = std::make_shared<UpdateRun>();
  std::vector<std::uint32_t> jobs = queue_jobs(*ctx, *run);
  fix_run_places(*ctx, *run);

  // The run holds the install folder it judged (made when missing): every
  // step below, the workers' finalisations included, works beneath it.
  auto held = co_await hold_run_folder(run->install_dir);
  if (!held) co_return fail(std::move(held.error()));
  const std::shared_ptr<FolderHold> hold = std::move(held.value());
  // Every step below works in the folders made from the hold, never by path.
  run->folders = std::make_shared<FolderSet>(hold->shared(), kAsideFolder);

  PlacedFiles earlier = take_placed(*ctx);
  count_totals(*run, jobs);
  auto prepared = co_await prepare_on_pool(ctx, run, hold, manifest, jobs, earlier);
  tell_moved_aside(*ctx, *run->folders);
  if (!prepared) co_return fail(std::move(prepared.error()));

  // The reporter starts before any worker.
  auto reporter = spawn_joinable(as_unit(progress_reporter(ctx, run)));
  co_await load_run_index(run);
  co_await run_workers(ctx, run, jobs);

  // The reporter's last record reflects the finished workers.
  run->stop_progress = true;
  (void)co_await reporter.join();

  co_await save_final_index(ctx, run);
  Installed index = std::move(run->installed_index);

  // Either way the files finished so far need not be fetched again by the
  // next run of this list.
  if (std::optional<GameError> stopped = stop_reason(*ctx, *run)) {
    std::lock_guard lk(run->index_mu);
    hand_back_placed(*ctx, run->placed);
    co_return fail(std::move(*stopped));
  }

  co_await finish_release(ctx, run, index, manifest);
  mark_ready(*ctx, *manifest);
  co_return ok_status<GameError>();
}

asio::awaitable<void> run_update_guarded(std::shared_ptr<GameContext> ctx) {
  if (ctx->is_busy.load()) co_return;
  bool have_release;
  {
    std::lock_guard lk(ctx->pending_mu);
    have_release = ctx->pending.has_value();
  }
  {
    std::lock_guard lk(ctx->manifest_mu);
    have_release = have_release && ctx->last_manifest != nullptr;
  }
  if (!have_release) {
    co_await check_game_guarded(ctx, false);
    if (!needs_files(game_status(*ctx))) co_return;
  }
  if (ctx->is_busy.exchange(true)) co_return;
  ctx->pause_requested->store(false);

  GameResult<Unit> r = fail(game_error(ErrorCode::error, "falha interna na atualizacao"));
  try {
    r = co_await run_update(ctx);
  } catch (const std::exception& e) {
    r = fail(game_error(ErrorCode::error, e.what()));
  } catch (...) {
  }
  // The run's index, its text and its queue are gone.
  return_freed_memory();
  if (!r) {
    if (r.error().code == ErrorCode::aborted || ctx->pause_requested->load())
      set_game_state(*ctx, {{"status", GameStatus::paused}});
    else
      set_game_state(
          *ctx,
          {{"status", GameStatus::error}, {"progress", nullptr}, {"error", r.error().to_json()}});
  }
  const bool was = ctx->is_busy.exchange(false);
  VDM_DEBUGASSERT(was);
}

}  // namespace engine
}  // namespace vdm
