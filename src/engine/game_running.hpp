// The game-running test an update run passes before it replaces anything:
// the player's game must not be running the client or a file the run would
// replace. Engine-internal.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/beneath.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

// Fails with game_running when the launcher's client still runs, or a program
// of the player's runs `exe` or one of the files `jobs` (positions in `list`)
// would replace, as they stand beneath `root`.
GameResult<Unit> game_not_running(const Beneath& root, const std::string& exe,
                                  const std::vector<FileEntry>& list,
                                  const std::vector<std::uint32_t>& jobs);

}  // namespace engine
}  // namespace vdm
