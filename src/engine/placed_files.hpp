// The resume identity of files an update run put in place: a run that stops
// short hands them back to the context, and the next run of the same pending
// list skips those still the very file it placed. Engine-internal.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "engine/context.hpp"
#include "engine/update.hpp"

namespace vdm {
inline namespace engine {

// The hash a placed file is known by (of its resolved path) and of its text.
std::uint64_t text_hash(const std::string& text);

// The identity of the file `st` describes, placed for the object hash `h`.
PlacedFile placed_file(const struct stat& st, const std::string& h);

// Jobs whose file is still the one an earlier run placed are dropped and
// counted as done (their bytes added to `held`). Blocking.
std::vector<std::uint32_t> skip_placed_jobs(UpdateRun& run, std::vector<std::uint32_t> jobs,
                                            const PlacedFiles& earlier, std::int64_t& held);

// What earlier runs of the pending list placed, taken from the context.
PlacedFiles take_placed(GameContext& ctx);

// Gives placed files back to the context, keeping what is there meanwhile.
void hand_back_placed(GameContext& ctx, PlacedFiles placed);
void hand_back_placed(GameContext& ctx,
                      const std::vector<std::pair<std::uint64_t, PlacedFile>>& placed);

}  // namespace engine
}  // namespace vdm
