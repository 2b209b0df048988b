// The update run: brings the install folder to the release the last check
// described. One run at a time (is_busy); a progress reporter and 1 to 8
// download workers share an UpdateRun.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "base/folder_set.hpp"
#include "engine/context.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

// What one run shares between its task, its reporter and its workers.
struct UpdateRun {
  // The list the pending files point into (the manifest's, shared, not
  // copied); the queue is positions in it, largest object first, taken from
  // `next_job` on.
  std::shared_ptr<const std::vector<FileEntry>> list =
      std::make_shared<const std::vector<FileEntry>>();
  std::mutex jobs_mu;
  std::vector<std::uint32_t> jobs;
  std::size_t next_job = 0;

  std::mutex error_mu;
  std::optional<GameError> run_error;

  // Bytes held on disk for the run's objects (partial objects plus everything
  // written since); signed because discarded bytes are taken off.
  std::atomic<std::int64_t> done_bytes{0};
  std::atomic<std::uint64_t> files_done{0};

  std::mutex current_mu;
  std::string current_file;

  // Lock order: save_mu before index_mu. A worker holds index_mu only to
  // append what it finished (constant time); the save folds those into
  // installed_index and writes the file under save_mu alone, so no worker
  // ever waits for work that grows with the index.
  std::mutex index_mu;
  std::vector<std::pair<std::string, IdxEntry>> recorded;  // not yet in installed_index
  // Every file this run put in place (or found still placed), in order, by
  // path hash: a list reserved for the jobs rather than a map node each,
  // made a map only when a run stopped short hands it back.
  std::vector<std::pair<std::uint64_t, PlacedFile>> placed;
  std::mutex save_mu;
  Installed installed_index;
  // When the last save ended: a save that takes long cannot start the next
  // one at once.
  std::chrono::steady_clock::time_point last_index_save;
  // How long that save took: the next waits nine times as long at least, so
  // saves of a large index take no more than a tenth of one processor.
  std::chrono::steady_clock::duration last_save_took{};
  std::string index_text;  // the save's buffer, kept between saves

  std::atomic<bool> stop_progress{false};

  // Fixed once computed.
  InstallTarget target;
  std::filesystem::path install_dir;  // the setting's path: the hold is taken of it once
  std::uint64_t total = 0;
  std::uint64_t files = 0;
  // The install folder as the run holds it (the root) and the folders below
  // it the jobs write to, each opened and judged once for the run; every
  // step of the run works through it (none until the hold is taken).
  std::shared_ptr<FolderSet> folders;
  // Resolved paths the release dropped (the check's obsolete list).
  std::shared_ptr<const PathKeys> obsolete = std::make_shared<PathKeys>();

  void record_error(GameError e);
};

// The only entry point: checks first when no manifest or pending list is
// held, takes is_busy, runs the update and merges its failure record.
asio::awaitable<void> run_update_guarded(std::shared_ptr<GameContext> ctx);

// The run itself; called with is_busy held. Merges the success record.
asio::awaitable<GameResult<Unit>> run_update(std::shared_ptr<GameContext> ctx);

asio::awaitable<void> download_worker(std::shared_ptr<GameContext> ctx,
                                      std::shared_ptr<UpdateRun> run);

asio::awaitable<void> progress_reporter(std::shared_ptr<GameContext> ctx,
                                        std::shared_ptr<UpdateRun> run);

// Folds the entries workers recorded into installed_index and writes
// installed.json; takes save_mu itself. `when_due`: only when more than the
// save interval has passed since the last save ended and no other save is
// under way (a worker's periodic save); otherwise always (the run's end).
void save_run_index(const GameContext& ctx, UpdateRun& run, bool when_due);

// Positions in `list`, largest object first; equal sizes keep their
// pending-list order.
void sort_by_object_size(const std::vector<FileEntry>& list, std::vector<std::uint32_t>& jobs);

// Worker count for a concurrency setting and a job count: 1 for 0, else
// min(k, jobs (at least 1), 8).
unsigned worker_count(std::uint32_t concurrency, std::size_t jobs);

// Awaits the workers in start order. A worker that ended abnormally may have
// held a job, so unless a pause stopped the run it fails the run: it must not
// end "ready" without that file.
asio::awaitable<void> join_workers(GameContext& ctx, UpdateRun& run,
                                   std::vector<JoinHandle<Unit>>& workers);

}  // namespace engine
}  // namespace vdm
