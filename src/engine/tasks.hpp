// The engine's detached task bodies: checks, updates and repairs that the
// page, the tray, the start-up task and the client watcher ask for. Nobody
// awaits them; every outcome reaches the page through GameState.
#pragma once

#include <memory>

#include <asio/awaitable.hpp>

#include "engine/context.hpp"

namespace vdm {
inline namespace engine {

// Starts check_task detached on the global runtime and returns at once.
// auto_ is true for checks the launcher starts by itself; only those may be
// followed by an update (when autoUpdate is on and the check says
// "needs-update").
void spawn_game_check(std::shared_ptr<GameContext> ctx, bool auto_);

asio::awaitable<void> check_task(std::shared_ptr<GameContext> ctx, bool auto_);
// The game_update command: the update guard decides whether a check runs first.
asio::awaitable<void> update_task(std::shared_ptr<GameContext> ctx);
// The game_repair command: a full check (every present file digested), then
// an update on "needs-update" or "needs-install" whatever autoUpdate says.
asio::awaitable<void> repair_task(std::shared_ptr<GameContext> ctx);

}  // namespace engine
}  // namespace vdm
