// The engine's one shared record and the state record the page mirrors.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/events.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"
#include "formats/settings.hpp"
#include "net/http_client.hpp"

namespace vdm {
inline namespace engine {

// Where the game folder stands, as GameState's "status" tells the page.
enum class GameStatus {
  idle,           // nothing known yet, or a check was paused
  checking,       // a check is fetching the release
  verifying,      // a check is digesting files
  needs_update,   // an installed game is behind the release
  needs_install,  // the folder holds no installed game
  updating,       // an update run is under way
  ready,          // the folder holds the release (or the CDN is out of reach)
  paused,         // an update run was paused
  error,          // the last check or run failed; "error" says why
};

std::string_view wire_name(GameStatus s);
// None for text that names no status.
std::optional<GameStatus> parse_game_status(std::string_view text);
inline void to_json(nlohmann::json& j, GameStatus s) { j = wire_name(s); }
// The folder lacks files of the release: an update run has work to do.
inline bool needs_files(GameStatus s) {
  return s == GameStatus::needs_update || s == GameStatus::needs_install;
}

// Waits and periods of the engine. The defaults are the product's; tests
// shorten them so fault cases run in milliseconds.
struct EngineTimings {
  std::chrono::milliseconds retry_unit{1000};    // download attempt n waits n*n units
  std::chrono::milliseconds rename_wait{400};    // finalisation attempt n waits n units
  std::chrono::milliseconds reporter_tick{250};  // update progress records
  std::chrono::milliseconds verify_report{150};  // verification progress records
  std::chrono::milliseconds index_save_every{1000};
  std::chrono::milliseconds request_limit{30000};  // version file and manifest
};

// A file an update run put in place, as the file system showed it right
// after the rename. Content cannot change without changing the change time
// (ctime), which no program can set back, so a file that still shows all of
// this is still the one that was written and hashed. Kept small (no texts):
// a paused run of a large release holds one for each file it finished.
struct PlacedFile {
  std::uint64_t h_hash = 0;   // std::hash of the release's `h` of what was written
  std::uint64_t dev = 0;      // st_dev
  std::uint64_t ino = 0;      // st_ino
  std::uint64_t size = 0;     // st_size
  std::int64_t mtime_ns = 0;  // st_mtim
  std::int64_t ctime_ns = 0;  // st_ctim
  bool operator==(const PlacedFile&) const = default;
};
// By std::hash of the resolved release path. Two paths that share a hash
// share a slot; the file's identity (device and inode) tells them apart.
using PlacedFiles = std::unordered_map<std::uint64_t, PlacedFile>;

// The files a check found to fetch, in its order: positions in the list of
// the manifest they came from, which they share rather than copy (at a
// large release the list is the largest thing the engine holds).
class PendingFiles {
 public:
  PendingFiles() = default;
  // A list of its own, in this order.
  PendingFiles(std::vector<FileEntry> files);  // NOLINT: a list converts as it stands
  // The entries of `list` at the positions `at`.
  PendingFiles(std::shared_ptr<const std::vector<FileEntry>> list, std::vector<std::uint32_t> at);

  std::size_t size() const { return at_.size(); }
  bool empty() const { return at_.empty(); }
  const FileEntry& operator[](std::size_t i) const { return (*list_)[at_[i]]; }
  // The shared list and the positions in it.
  const std::shared_ptr<const std::vector<FileEntry>>& list() const { return list_; }
  const std::vector<std::uint32_t>& positions() const { return at_; }
  // A copy of the entries, in order.
  std::vector<FileEntry> entries() const;

 private:
  std::shared_ptr<const std::vector<FileEntry>> list_ =
      std::make_shared<const std::vector<FileEntry>>();
  std::vector<std::uint32_t> at_;
};

struct GameContext {
  std::shared_ptr<EventSink> app_handle;
  std::function<InstallTarget()> install_target;
  // The engine reads the rest of the settings it needs (autoUpdate, onPlay)
  // through this, at each use.
  std::function<Settings()> current_settings;
  std::shared_ptr<std::atomic<bool>> pause_requested = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<HttpClient> http_client;

  std::mutex state_mu;
  nlohmann::json state = nlohmann::json{{"status", GameStatus::idle}};
  // Snapshots merged but not yet emitted, in merge order, and who emits them
  // (guarded by state_mu). One call at a time emits, without the lock held.
  struct Emission {
    std::deque<nlohmann::json> unsent;
    std::uint64_t merged = 0;
    std::uint64_t emitted = 0;
    std::optional<std::thread::id> emitter;
    std::condition_variable done;
  } emission;

  std::mutex manifest_mu;
  std::shared_ptr<const Manifest> last_manifest;  // shared with `pending`
  std::mutex pending_mu;
  std::optional<PendingFiles> pending;
  std::mutex obsolete_mu;
  std::vector<std::string> obsolete_files;
  // What paused or failed runs of the held pending list finished: the next
  // run skips those jobs instead of fetching them again. Cleared by a
  // successful run, a repair and a change of install folder.
  std::mutex placed_mu;
  PlacedFiles placed_files;

  std::atomic<bool> is_busy{false};
  // Numbers the notices GameState carries, so the page tells each once.
  std::atomic<std::uint64_t> notices{0};

  EngineTimings timings;
};

// Merges `patch` into GameState under the lock, then emits the whole object as
// "game:state" after releasing it. Snapshots are emitted in merge order: a
// call made while another emits waits until its own snapshot went out, except
// from inside the sink, where it returns at once and the emitting call sends
// its snapshot next.
void set_game_state(GameContext& ctx, const nlohmann::json& patch);
// The status GameState holds; idle when it holds none that reads as one.
GameStatus game_status(GameContext& ctx);
nlohmann::json game_state_copy(GameContext& ctx);
void clear_transfer_state(GameContext& ctx);

// Hands the heap's free pages back to the system. A check or a run of a
// large release frees tens of megabytes on many threads' heaps at once; the
// allocator keeps them otherwise, and the next step allocates on other
// threads' heaps beside them.
void return_freed_memory();

// Whether the index names a release and an executable, and something that
// is not a link is at the executable's path: in the install folder as the
// operation holds it, or (the first form) opened by its path for this look.
bool game_installed(GameContext& ctx);
bool game_installed(const Beneath& install_dir);

}  // namespace engine
}  // namespace vdm
