// The update run: brings the install folder to the release the last check
// described. One run at a time (is_busy); a progress reporter and 1 to 8
// download workers share an UpdateRun. The run's steps live in update.cpp,
// its workers in update_workers, its index records and saves in
// update_index, the resume identity of placed files in placed_files and the
// game-running test in game_running.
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
  // Set while a save runs (under save_mu), so a second save begun meanwhile
  // shows as the broken lock it would be.
  std::atomic<bool> saving{false};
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

}  // namespace engine
}  // namespace vdm
