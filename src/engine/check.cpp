#include "engine/check.hpp"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "async/runtime.hpp"
#include "base/debug_assert.hpp"
#include "base/folder_hold.hpp"
#include "base/folder_trust.hpp"
#include "engine/room.hpp"
#include "engine/verify.hpp"
#include "formats/formats.hpp"
#include "net/cdn.hpp"
#include "net/http_client.hpp"

namespace vdm {
inline namespace engine {

namespace {

std::int64_t wall_clock_ms() {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  return ms < 0 ? 0 : ms;
}

nlohmann::json optional_text(const std::optional<std::string>& s) {
  return s ? nlohmann::json(*s) : nlohmann::json(nullptr);
}

// The largest decoded bodies taken: far beyond any real document, small
// enough that a compressed bomb cannot exhaust memory.
constexpr std::uint64_t kMaxVersionFileBytes = 64 * 1024;
constexpr std::uint64_t kMaxManifestBytes = 64 * 1024 * 1024;

// One release document: the body of a 2xx answer, or the text that the
// offline outcome shows.
asio::awaitable<Result<std::string, std::string>> fetch_document(std::shared_ptr<GameContext> ctx,
                                                                 std::string url,
                                                                 std::uint64_t max_body) {
  auto client = ctx->http_client;
  if (!client) co_return fail(std::string("no HTTP client"));
  HttpRequest req;
  req.url = url;
  req.timeout = ctx->timings.request_limit;
  req.max_body = max_body;
  with_no_cache(req);
  // Named before the co_await: GCC 12 destroys a capturing lambda temporary
  // twice when it is created inside the co_await expression.
  auto job = [client, req = std::move(req)] { return client->get(req); };
  auto r = co_await run_blocking(std::move(job));
  if (!r) co_return fail(std::move(r.error().text));
  auto& got = r.value();
  if (!got) co_return fail(std::move(got.error().text));
  const HttpHead& head = got->head;
  if (head.status < 200 || head.status > 299) {
    std::string status = std::to_string(head.status);
    if (!head.reason.empty()) status += " " + head.reason;
    co_return fail("HTTP " + status + " em " + url);
  }
  co_return std::move(got->body);
}

// The release as the CDN describes it, or the failure text.
asio::awaitable<Result<Manifest, std::string>> fetch_release(std::shared_ptr<GameContext> ctx) {
  const std::string base = client_base();
  auto latest_text = co_await fetch_document(
      ctx, base + "/latest.json?t=" + std::to_string(wall_clock_ms()), kMaxVersionFileBytes);
  if (!latest_text) co_return fail(std::move(latest_text).error());
  auto latest = parse_latest(*latest_text);
  if (!latest) co_return fail(std::move(latest).error());
  auto manifest_text =
      co_await fetch_document(ctx, base + "/" + latest->manifest, kMaxManifestBytes);
  if (!manifest_text) co_return fail(std::move(manifest_text).error());
  // The body grew by doubling as it arrived; the reader makes a copy of its
  // own beside it, so the slack goes first.
  manifest_text->shrink_to_fit();
  auto manifest = parse_manifest(*manifest_text);
  if (!manifest) co_return fail(std::move(manifest).error());
  co_return std::move(manifest).value();
}

// Blocking-pool helpers for the small file reads around the outcome.
struct LocalState {
  bool installed = false;
  Installed index;
};

// Read beneath the folder the check holds; none held (the folder does not
// exist yet) holds no game.
asio::awaitable<LocalState> read_local_state(std::shared_ptr<FolderHold> hold, bool with_index) {
  auto job = [hold, with_index] {
    LocalState s;
    if (!hold) return s;
    s.installed = game_installed(hold->folder());
    if (with_index) s.index = load_installed(hold->folder());
    return s;
  };
  auto r = co_await run_blocking(std::move(job));
  co_return r ? std::move(r).value() : LocalState{};
}

asio::awaitable<Unit> record_offline(std::shared_ptr<GameContext> ctx,
                                     std::shared_ptr<FolderHold> hold, const std::string& text) {
  LocalState local = co_await read_local_state(std::move(hold), true);
  nlohmann::json local_version = optional_text(local.index.version);
  if (local.installed) {
    set_game_state(*ctx, {{"status", GameStatus::ready},
                          {"offline", true},
                          {"error", nullptr},
                          {"localVersion", local_version}});
  } else {
    set_game_state(*ctx, {{"status", GameStatus::error},
                          {"offline", true},
                          {"error", game_error(ErrorCode::offline, text).to_json()},
                          {"localVersion", local_version}});
  }
  co_return Unit{};
}

// Index keys that name no file of the release once both are resolved: a key
// spelt "data\\a" is the release's "data/a", not an obsolete file. Keys that
// do not resolve are obsolete too (their entries go; they name no file).
std::vector<std::string> obsolete_paths_respelt(const Installed& index,
                                                const std::vector<FileEntry>& files) {
  const PathKeys listed = release_keys(files);
  std::vector<std::string> out;
  for (const auto& [p, _] : index.files) {
    auto key = release_key(p);
    if (!key || !listed.contains(*key)) out.push_back(p);
  }
  return out;
}

// The same without a set of its own: the index's keys load resolved, so each
// listed file is looked up in the index itself, and the entries found are
// told apart by their address (a map's entries stay where they are). In a
// release that names every indexed file, as after every update, that is one
// lookup per file and no copy of a key.
std::vector<std::string> obsolete_paths(const Installed& index,
                                        const std::vector<FileEntry>& files) {
  std::vector<std::string> out;
  if (index.files.empty()) return out;
  for (const auto& [p, _] : index.files)
    if (!is_resolved_key(p) && release_key(p)) return obsolete_paths_respelt(index, files);
  std::vector<const IdxEntry*> named;
  named.reserve(std::min(files.size(), index.files.size()));
  for (const auto& f : files) {
    // A path spelt as it resolves is looked up as it stands.
    auto it = index.files.find(f.p);
    if (it == index.files.end() && !is_resolved_key(f.p))
      if (auto key = release_key(f.p)) it = index.files.find(*key);
    if (it != index.files.end()) named.push_back(&it->second);
  }
  const std::less<const IdxEntry*> before;  // a total order of addresses
  std::sort(named.begin(), named.end(), before);
  named.erase(std::unique(named.begin(), named.end()), named.end());
  if (named.size() == index.files.size()) return out;
  for (const auto& [p, entry] : index.files)
    if (!std::binary_search(named.begin(), named.end(), &entry, before)) out.push_back(p);
  return out;
}

// Partial objects serve only files still to fetch: a run killed after its
// last file leaves them, and no run would come to remove them. Removed
// beneath the held folder: a link in place of ".vdmlauncher" or "parts" goes
// itself, whatever it points at stays.
asio::awaitable<Unit> drop_parts_folder(std::shared_ptr<FolderHold> hold) {
  auto job = [hold] {
    if (!hold) return Unit{};
    if (auto launcher = open_launcher_folder(hold->folder(), false))
      (void)launcher->remove_tree("parts");
    return Unit{};
  };
  (void)co_await run_blocking(std::move(job));
  co_return Unit{};
}

// The install folder held for the check, or none while it does not exist
// yet (then nobody else may be able to create it first).
GameResult<std::shared_ptr<FolderHold>> hold_install_folder(const std::filesystem::path& folder) {
  auto hold = FolderHold::take(folder, false);
  if (hold) return std::make_shared<FolderHold>(std::move(hold.value()));
  if (hold.error().err != ENOENT || hold.error().trust) return fail(folder_error(hold.error()));
  auto trust = install_folder_trust(folder);
  if (!trust) return fail(folder_error(trust.error()));
  return std::shared_ptr<FolderHold>();
}

// Frees the busy flag however the guarded check ends.
struct BusyRelease {
  std::atomic<bool>& flag;
  ~BusyRelease() {
    const bool was_busy = flag.exchange(false);
    VDM_DEBUGASSERT(was_busy);  // only the operation that took the flag gives it back
  }
};

// Taking the hold reads and judges the folder: disk work, so it goes to the
// blocking pool.
asio::awaitable<GameResult<std::shared_ptr<FolderHold>>> hold_on_pool(
    const std::filesystem::path& folder) {
  auto hold_job = [folder] { return hold_install_folder(folder); };
  auto held = co_await run_blocking(std::move(hold_job));
  if (!held) co_return fail(game_error(ErrorCode::error, held.error().text));
  if (!held.value()) co_return fail(std::move(held.value().error()));
  co_return std::move(held.value().value());
}

// A release the install folder could not hold is refused before anything is
// verified against it.
GameResult<Unit> usable_release(const Manifest& manifest) {
  if (manifest.files.empty() || manifest.exe.empty())
    return fail(game_error(ErrorCode::bad_manifest, "manifesto sem arquivos"));

  // What safe_join would refuse, without making a joined path per file.
  for (const auto& f : manifest.files) {
    auto key = release_key(f.p);
    if (!key) return fail(std::move(key).error());
  }
  if (auto distinct = check_distinct_paths(manifest.files); !distinct)
    return fail(std::move(distinct).error());
  return ok_status<GameError>();
}

// The digests are the long part of a check: they run on the blocking pool,
// against the index read meanwhile.
asio::awaitable<GameResult<VerifyOutcome>> verify_on_pool(
    const std::shared_ptr<GameContext>& ctx, JoinHandle<TaskResult<Installed>>& index_load,
    const std::shared_ptr<Manifest>& held_manifest, const std::shared_ptr<FolderHold>& hold,
    bool full) {
  // load_installed never fails; only the task around it can.
  auto loaded = co_await index_load.join();
  if (!loaded) co_return fail(game_error(ErrorCode::error, loaded.error().text));
  if (!loaded.value()) co_return fail(game_error(ErrorCode::error, loaded.value().error().text));
  Installed index = std::move(loaded.value().value());
  auto verify_job = [ctx, held_manifest, hold, pause = ctx->pause_requested, full,
                     index = std::move(index)]() mutable {
    return verify_installed(*ctx, held_manifest->files, hold ? &hold->folder() : nullptr, pause,
                            full, std::move(index));
  };
  auto verified = co_await run_blocking(std::move(verify_job));
  if (!verified) co_return fail(game_error(ErrorCode::error, verified.error().text));
  if (!verified.value()) co_return fail(std::move(verified.value()).error());
  VerifyOutcome outcome = std::move(verified.value()).value();
  outcome.to_fetch.shrink_to_fit();
  co_return std::move(outcome);
}

// The page learns what an update would fetch and drop, and whether it would
// install the game or bring it up to date.
asio::awaitable<void> record_files_needed(const std::shared_ptr<GameContext>& ctx,
                                          const std::shared_ptr<FolderHold>& hold,
                                          const Manifest& manifest,
                                          const VerifyOutcome& outcome,
                                          const std::vector<std::string>& obsolete) {
  std::uint64_t bytes = 0;
  for (std::uint32_t at : outcome.to_fetch) bytes = add_saturating(bytes, manifest.files[at].c);
  const bool installed = (co_await read_local_state(hold, false)).installed;
  set_game_state(*ctx,
                 {{"status", installed ? GameStatus::needs_update : GameStatus::needs_install},
                  {"offline", false},
                  {"progress", nullptr},
                  {"localVersion", optional_text(outcome.index_record.version)},
                  {"remoteVersion", manifest.version},
                  {"download", {{"files", outcome.to_fetch.size()}, {"bytes", bytes}}},
                  {"obsolete", obsolete.size()}});
}

// Every file already matches: the index is made to name the release (a
// write only when it named another) and the game can start.
asio::awaitable<void> record_ready(const std::shared_ptr<GameContext>& ctx,
                                   const std::shared_ptr<FolderHold>& hold,
                                   const Manifest& manifest, Installed& idx) {
  if (hold && (idx.version != manifest.version || idx.exe != manifest.exe)) {
    idx.version = manifest.version;
    idx.exe = manifest.exe;
    idx.args = manifest.args;
    auto save_job = [hold, idx] {
      save_installed(hold->folder(), idx);
      return Unit{};
    };
    co_await run_blocking(std::move(save_job));
  }
  set_game_state(*ctx, {{"status", GameStatus::ready},
                        {"offline", false},
                        {"progress", nullptr},
                        {"download", nullptr},
                        {"localVersion", manifest.version},
                        {"remoteVersion", manifest.version}});
}

// What the check found stays for the update that may follow, which reads
// the release and its lists from the context instead of fetching again.
void keep_release(GameContext& ctx, std::shared_ptr<Manifest> held_manifest,
                  VerifyOutcome& outcome, std::vector<std::string>& obsolete) {
  {
    // The pending files point into the manifest kept below.
    std::shared_ptr<const std::vector<FileEntry>> files(held_manifest, &held_manifest->files);
    std::lock_guard lk(ctx.pending_mu);
    ctx.pending = PendingFiles(std::move(files), std::move(outcome.to_fetch));
  }
  {
    std::lock_guard lk(ctx.obsolete_mu);
    ctx.obsolete_files = std::move(obsolete);
  }
  {
    std::lock_guard lk(ctx.manifest_mu);
    ctx.last_manifest = std::move(held_manifest);
  }
}

}  // namespace

asio::awaitable<GameResult<Unit>> check_game(std::shared_ptr<GameContext> ctx, bool full) {
  set_game_state(*ctx, {{"status", GameStatus::checking},
                        {"error", nullptr},
                        {"progress", nullptr},
                        {"justUpdated", false}});

  // The index does not depend on the release: read it on the blocking pool
  // while the manifest is fetched and parsed. Nothing else writes it while
  // the busy flag is held, and the folder cannot change meanwhile.
  const std::filesystem::path folder = ctx->install_target().install_dir;

  // A folder another user owns or can write is never vouched for: its client
  // would run as this user. The check holds the folder it judged, so the
  // index, the verification and the clean-up all see that one.
  auto held = co_await hold_on_pool(folder);
  if (!held) co_return fail(std::move(held.error()));
  std::shared_ptr<FolderHold> hold = std::move(held.value());
  auto index_job = [hold] { return hold ? load_installed(hold->folder()) : Installed{}; };
  auto index_load = spawn_joinable(run_blocking(std::move(index_job)));

  auto release = co_await fetch_release(ctx);
  if (!release) {
    co_await record_offline(ctx, hold, release.error());
    co_return Unit{};
  }
  // Shared with the verification instead of copied into it: the list is
  // the largest thing a check holds.
  auto held_manifest = std::make_shared<Manifest>(std::move(release).value());
  Manifest& manifest = *held_manifest;
  if (auto usable = usable_release(manifest); !usable) co_return fail(std::move(usable).error());

  auto verified = co_await verify_on_pool(ctx, index_load, held_manifest, hold, full);
  if (!verified) co_return fail(std::move(verified).error());
  VerifyOutcome outcome = std::move(verified).value();

  std::vector<std::string> obsolete = obsolete_paths(outcome.index_record, manifest.files);
  if (outcome.to_fetch.empty()) co_await drop_parts_folder(hold);
  if (!outcome.to_fetch.empty() || !obsolete.empty())
    co_await record_files_needed(ctx, hold, manifest, outcome, obsolete);
  else
    co_await record_ready(ctx, hold, manifest, outcome.index_record);

  keep_release(*ctx, std::move(held_manifest), outcome, obsolete);
  // The text, its parse and the scan are gone: an update that follows
  // allocates on other threads' heaps.
  return_freed_memory();
  co_return Unit{};
}

asio::awaitable<void> check_game_guarded(std::shared_ptr<GameContext> ctx, bool full) {
  if (ctx->is_busy.exchange(true)) co_return;
  BusyRelease release{ctx->is_busy};
  ctx->pause_requested->exchange(false);

  GameResult<Unit> r = fail(game_error(ErrorCode::error, "check ended abnormally"));
  try {
    r = co_await check_game(ctx, full);
  } catch (...) {
    r = fail(game_error(ErrorCode::error, describe_exception(std::current_exception())));
  }
  if (r) co_return;
  if (r.error().code == ErrorCode::aborted) {
    set_game_state(*ctx, {{"status", GameStatus::idle}, {"progress", nullptr}});
  } else {
    set_game_state(
        *ctx,
        {{"status", GameStatus::error}, {"progress", nullptr}, {"error", r.error().to_json()}});
  }
}

}  // namespace engine
}  // namespace vdm
