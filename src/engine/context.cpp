#include "engine/context.hpp"

#include <filesystem>

namespace vdm::inline engine {

void set_game_state(GameContext& ctx, const nlohmann::json& patch) {
  nlohmann::json copy;
  {
    std::lock_guard lk(ctx.state_mu);
    if (patch.is_object())
      for (auto it = patch.begin(); it != patch.end(); ++it) ctx.state[it.key()] = it.value();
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

namespace fs = std::filesystem;

bool game_installed(GameContext& ctx) {
  InstallTarget t = ctx.install_target();
  Installed idx = load_installed(t);
  if (!idx.version || !idx.exe) return false;
  auto exe = safe_join(t.install_dir, *idx.exe);
  if (!exe) return false;
  std::error_code ec;
  return fs::exists(exe.value(), ec);
}

}  // namespace vdm::engine
