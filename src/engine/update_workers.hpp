// The update run's concurrent tasks: the download workers that take jobs from
// the run's queue, the progress reporter, and how many workers a run starts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include <asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "engine/context.hpp"
#include "engine/update.hpp"
#include "formats/formats.hpp"

namespace vdm {
inline namespace engine {

asio::awaitable<void> download_worker(std::shared_ptr<GameContext> ctx,
                                      std::shared_ptr<UpdateRun> run);

asio::awaitable<void> progress_reporter(std::shared_ptr<GameContext> ctx,
                                        std::shared_ptr<UpdateRun> run);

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
