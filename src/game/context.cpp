/*
 * Keeps a GameContext's shared game state and transfer leftovers, each behind its own mutex;
 * set_game_state merges a patch and emits a copy, the readers return copies, and
 * clear_transfer_state empties each of the three transfer fields under its own lock in turn.
 */
#include "game/context.hpp"

namespace vdm {

void set_game_state(GameContext& ctx, const nlohmann::json& patch) {
  nlohmann::json copy;
  {
    std::lock_guard lk(ctx.state_mu);
    // A patch that is not an object changes nothing, yet the current state is still emitted.
    if (patch.is_object())
      for (auto it = patch.begin(); it != patch.end(); ++it) ctx.state[it.key()] = it.value();
    // Copied under the lock so the emit runs without holding state_mu.
    copy = ctx.state;
  }
  // An emission that fails or reaches nobody changes nothing.
  if (ctx.app_handle) {
    try {
      ctx.app_handle->emit("game:state", copy);
    } catch (...) {
    }
  }
}

std::string game_status(GameContext& ctx) {
  std::lock_guard lk(ctx.state_mu);
  auto it = ctx.state.find("status");
  // A missing or non-string status reads as "idle".
  if (it == ctx.state.end() || !it->is_string()) return "idle";
  return it->get<std::string>();
}

nlohmann::json game_state_copy(GameContext& ctx) {
  std::lock_guard lk(ctx.state_mu);
  return ctx.state;
}

void clear_transfer_state(GameContext& ctx) {
  {
    std::lock_guard lk(ctx.manifest_mu);
    ctx.last_manifest.reset();
  }
  {
    std::lock_guard lk(ctx.pending_mu);
    ctx.pending.reset();
  }
  {
    std::lock_guard lk(ctx.obsolete_mu);
    ctx.obsolete_files.clear();
  }
}

}  // namespace vdm
