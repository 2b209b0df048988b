#include "engine/tasks.hpp"

#include "async/runtime.hpp"
#include "engine/check.hpp"
#include "engine/update.hpp"

namespace vdm {
inline namespace engine {

void spawn_game_check(std::shared_ptr<GameContext> ctx, bool auto_) {
  spawn_task(check_task(std::move(ctx), auto_));
}

asio::awaitable<void> check_task(std::shared_ptr<GameContext> ctx, bool auto_) {
  co_await check_game_guarded(ctx, false);
  if (!auto_) co_return;
  // Only an update the user already expects (the folder holds the game) may
  // follow an automatic check; a first install is always asked for.
  bool auto_update = ctx->current_settings ? ctx->current_settings().autoUpdate : false;
  if (auto_update && game_status(*ctx) == GameStatus::needs_update)
    co_await run_update_guarded(ctx);
}

asio::awaitable<void> update_task(std::shared_ptr<GameContext> ctx) {
  co_await run_update_guarded(std::move(ctx));
}

asio::awaitable<void> repair_task(std::shared_ptr<GameContext> ctx) {
  if (ctx->is_busy.load()) co_return;
  // A repair trusts nothing it did not hash itself, not even the files
  // earlier runs put in place.
  {
    std::lock_guard lk(ctx->placed_mu);
    ctx->placed_files.clear();
  }
  co_await check_game_guarded(ctx, true);
  if (needs_files(game_status(*ctx))) co_await run_update_guarded(ctx);
}

}  // namespace engine
}  // namespace vdm
