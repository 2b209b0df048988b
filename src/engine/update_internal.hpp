// What the update run's files share inside the engine only: no caller outside
// the run uses these.
#pragma once

#include <string>
#include <vector>

#include "base/folder_set.hpp"
#include "engine/context.hpp"
#include "engine/update.hpp"
#include "formats/formats.hpp"

namespace vdm {
inline namespace engine {

// The most download workers one run starts.
inline constexpr unsigned kMaxWorkers = 8;

// Records a finished job's file in the run's records (update_index.cpp).
void store_index_entry(UpdateRun& run, const FileEntry& job);

// Whether a worker's periodic save is due (update_index.cpp).
bool index_save_due(const GameContext& ctx, UpdateRun& run);

// Which of the `paths` resolve to a file of the held release
// (update_index.cpp).
PathKeys live_keys_among(GameContext& ctx, const std::vector<std::string>& paths);

// Tells the page of the folders the run moved out of the way (update.cpp).
void tell_moved_aside(GameContext& ctx, FolderSet& folders);

}  // namespace engine
}  // namespace vdm
