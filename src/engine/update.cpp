#include "engine/update.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <set>
#include <utility>

#include "async/runtime.hpp"
#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "base/folder_hold.hpp"
#include "base/folder_set.hpp"
#include "base/fs.hpp"
#include "base/folder_trust.hpp"
#include "base/in_use.hpp"
#include "engine/check.hpp"
#include "engine/download.hpp"
#include "engine/room.hpp"

namespace vdm {
inline namespace engine {
namespace {

constexpr const char* kFallbackExe = "otclient.exe";
constexpr unsigned kMaxWorkers = 8;

// The release file at `key` (the client as the release names it, in its
// subfolder too, or a job's target) as a program the player's game could
// be running, when a plain file stands there beneath the held folder.
// ETXTBSY says only that some process of some user executes it: it counts
// for a process of the player's that hides what it runs (base/in_use).
std::optional<ProgramFile> program_file(FolderCache& folders, const std::string& key) {
  const auto cut = key.rfind('/');
  const std::string dir = cut == std::string::npos ? "" : key.substr(0, cut);
  const std::string name = cut == std::string::npos ? key : key.substr(cut + 1);
  const FolderCache::Folder folder = folders.at(dir);
  struct stat st {};
  if (folder.fd < 0 || ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  int fd = ::openat(folder.fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  const bool busy = fd < 0 && errno == ETXTBSY;
  if (fd >= 0) ::close(fd);
  return ProgramFile{FileId{st.st_dev, st.st_ino}, name, busy};
}

// Only the player's game stops a run: a client the launcher started that
// still runs, or a program of the player's running one of the files the
// run would replace. Another user's process running the player's client,
// or a viewer holding a shipped file open, keeps the old file through the
// rename and stops nothing.
GameResult<Unit> game_not_running(const Beneath& root, const std::string& exe,
                                  const std::vector<FileEntry>& list,
                                  const std::vector<std::uint32_t>& jobs) {
  const GameError running = game_error(ErrorCode::game_running, "feche o jogo para atualizar");
  if (started_client_runs()) return fail(running);
  FolderCache folders(root);
  std::vector<ProgramFile> files;
  auto add = [&](const std::string& path) {
    if (auto key = release_key(path))
      if (auto file = program_file(folders, *key)) files.push_back(std::move(*file));
  };
  add(exe);
  for (std::uint32_t at : jobs) add(list[at].p);
  if (player_runs_any(files)) return fail(running);
  return ok_status<GameError>();
}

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

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

std::uint64_t text_hash(const std::string& text) { return std::hash<std::string>{}(text); }

PlacedFile placed_file(const struct stat& st, const std::string& h) {
  return PlacedFile{.h_hash = text_hash(h),
                    .dev = static_cast<std::uint64_t>(st.st_dev),
                    .ino = static_cast<std::uint64_t>(st.st_ino),
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .mtime_ns = nanoseconds(st.st_mtim),
                    .ctime_ns = nanoseconds(st.st_ctim)};
}

// The installed file at `key` as it stands beneath the held folder, no link
// followed on the way or at its name.
std::optional<struct stat> stat_installed(const Beneath& install_dir, const std::string& key) {
  auto [parent, name] = split_last(key);
  auto folder = install_dir.folder(parent, false);
  if (!folder) return std::nullopt;
  auto st = folder->stat(name);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return st;
}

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

// The wait between periodic saves: the interval, or longer while a save
// of the grown index takes long. Read under save_mu.
std::chrono::steady_clock::duration save_wait(const GameContext& ctx, const UpdateRun& run) {
  return std::max<std::chrono::steady_clock::duration>(ctx.timings.index_save_every,
                                                       9 * run.last_save_took);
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

void hand_back_placed(GameContext& ctx, PlacedFiles placed) {
  std::lock_guard lk(ctx.placed_mu);
  placed.merge(ctx.placed_files);  // what another run handed back meanwhile stays too
  ctx.placed_files = std::move(placed);
}

// The run's list as the context keeps it; a later entry for a path wins.
void hand_back_placed(GameContext& ctx,
                      const std::vector<std::pair<std::uint64_t, PlacedFile>>& placed) {
  PlacedFiles map;
  map.reserve(placed.size());
  for (const auto& [hash, file] : placed) map.insert_or_assign(hash, file);
  hand_back_placed(ctx, std::move(map));
}

// Jobs whose file an earlier run of this pending list put in place, and
// which is still that file: fetching them again would only repeat the work.
// They count as done from the start. Blocking.
std::vector<std::uint32_t> skip_placed_jobs(UpdateRun& run, std::vector<std::uint32_t> jobs,
                                            const PlacedFiles& earlier, std::int64_t& held) {
  if (earlier.empty()) return jobs;
  std::vector<std::uint32_t> left;
  left.reserve(jobs.size());
  for (std::uint32_t at : jobs) {
    const FileEntry& j = (*run.list)[at];
    auto key = release_key(j.p);
    auto it = key ? earlier.find(text_hash(*key)) : earlier.end();
    std::optional<struct stat> st;
    if (it != earlier.end()) st = stat_installed(run.folders->root(), *key);
    if (!st || placed_file(*st, j.h) != it->second) {
      left.push_back(at);
      continue;
    }
    run.placed.emplace_back(it->first, it->second);
    held += static_cast<std::int64_t>(std::min<std::uint64_t>(j.c, INT64_MAX));
    run.files_done += 1;
  }
  return left;
}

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

}  // namespace

void UpdateRun::record_error(GameError e) {
  std::lock_guard lk(error_mu);
  run_error = std::move(e);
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
}

void sort_by_object_size(const std::vector<FileEntry>& list, std::vector<std::uint32_t>& jobs) {
  std::stable_sort(jobs.begin(), jobs.end(),
                   [&](std::uint32_t a, std::uint32_t b) { return list[a].c > list[b].c; });
}

unsigned worker_count(std::uint32_t concurrency, std::size_t jobs) {
  if (concurrency == 0) return 1;
  std::uint64_t n = std::min<std::uint64_t>(concurrency, std::max<std::size_t>(jobs, 1));
  return static_cast<unsigned>(std::min<std::uint64_t>(n, kMaxWorkers));
}

asio::awaitable<void> download_worker(std::shared_ptr<GameContext> ctx,
                                      std::shared_ptr<UpdateRun> run) {
  for (;;) {
    {
      std::lock_guard lk(run->error_mu);
      if (run->run_error) co_return;
    }
    if (ctx->pause_requested->load()) co_return;
    const FileEntry* next = nullptr;
    {
      std::lock_guard lk(run->jobs_mu);
      if (run->next_job >= run->jobs.size()) co_return;
      next = &(*run->list)[run->jobs[run->next_job++]];
    }
    const FileEntry& job = *next;
    {
      std::lock_guard lk(run->current_mu);
      run->current_file = job.p;
    }
    auto r = co_await download_object(run->folders, *ctx, job, run->done_bytes, run->obsolete);
    tell_moved_aside(*ctx, *run->folders);
    if (!r) {
      if (!ctx->pause_requested->load()) run->record_error(std::move(r.error()));
      co_return;
    }
    store_index_entry(*run, job);
    if (index_save_due(*ctx, *run)) {
      // The save's time grows with the index: it goes to the blocking pool.
      // Closures are named before they are awaited: GCC 12 destroys a
      // closure temporary inside a co_await expression twice.
      auto save = [&] {
        save_run_index(*ctx, *run, true);
        return Unit{};
      };
      (void)co_await run_blocking(std::move(save));
    }
    run->files_done += 1;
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

namespace {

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

// Files earlier runs of this pending list put in place; handed back with
// what this run adds when it stops short of the end.
PlacedFiles take_placed(GameContext& ctx) {
  PlacedFiles earlier;
  {
    std::lock_guard lk(ctx.placed_mu);
    earlier.swap(ctx.placed_files);
  }
  return earlier;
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
  ctx->is_busy.store(false);
}

}  // namespace engine
}  // namespace vdm
