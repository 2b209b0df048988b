// The update run's index: what its workers finished goes into the run's
// records, and the records are folded into installed.json now and then and
// at the run's end.
#pragma once

#include "engine/context.hpp"
#include "engine/update.hpp"

namespace vdm {
inline namespace engine {

// Folds the entries workers recorded into installed_index and writes
// installed.json; takes save_mu itself. `when_due`: only when more than the
// save interval has passed since the last save ended and no other save is
// under way (a worker's periodic save); otherwise always (the run's end).
void save_run_index(const GameContext& ctx, UpdateRun& run, bool when_due);

}  // namespace engine
}  // namespace vdm
