// The game check: reads the release on the CDN, verifies the install folder
// against it and tells the page (and the update run) what has to happen.
#pragma once

#include <memory>

#include <asio.hpp>

#include "base/result.hpp"
#include "engine/context.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

// One check. Emits "checking", any "verifying" records and the outcome record;
// stores the manifest, the files to fetch and the obsolete paths for the update
// run. A failure is returned, not recorded: the guard records it.
asio::awaitable<GameResult<Unit>> check_game(std::shared_ptr<GameContext> ctx, bool full);

// The check as the page and the tasks start it: does nothing while another
// engine operation runs; marks the engine busy for the duration; records a
// failure as "error" and leaves "idle" behind when no outcome was recorded.
asio::awaitable<void> check_game_guarded(std::shared_ptr<GameContext> ctx, bool full);

}  // namespace engine
}  // namespace vdm
