#include "app/startup_task.hpp"

#include "async/runtime.hpp"
#include "engine/check.hpp"
#include "engine/tasks.hpp"
#include "engine/update.hpp"
#include "formats/formats.hpp"
#include "services/self_update.hpp"

namespace vdm {
inline namespace app {

namespace {

bool periodic_check_allowed(GameStatus status) {
  return status == GameStatus::ready || status == GameStatus::idle || status == GameStatus::error;
}

// The first phase: a check, and the update the user's settings allow without
// a click. A folder that never held an installation is not installed into
// unasked; an interrupted installation (the launcher's folder exists) resumes.
asio::awaitable<void> first_check_and_update(std::shared_ptr<GameContext> ctx, AppHandle app) {
  co_await check_game_guarded(ctx, false);
  const GameStatus status = game_status(*ctx);
  if (!current_settings(*app->settings).autoUpdate) co_return;
  bool update = status == GameStatus::needs_update;
  if (status == GameStatus::needs_install) {
    // Named, not temporary: GCC 12 destroys a capturing lambda temporary of a
    // co_await expression twice.
    auto look = [t = ctx->install_target()] { return has_launcher_folder(t); };
    auto has = co_await run_blocking(std::move(look));
    update = has.ok() && *has;
  }
  if (update) co_await run_update_guarded(ctx);
}

}  // namespace

std::shared_ptr<SelfUpdate> self_update_of(const AppHandle& app) {
  // Shares ownership with Shared, which holds the record by value.
  return std::shared_ptr<SelfUpdate>(app->shared, &app->shared->self_update);
}

asio::awaitable<void> launcher_update_check(AppHandle app) {
  // Named, not a "= {}" default: GCC 12 destroys that temporary twice.
  UpdaterOptions options;
  co_await check_self_update(self_update_of(app), app->shell, std::move(options));
}

// The launcher update check goes on beside the rounds, never in their way: a
// release server that stalls holds only its own check (and the next ones
// return at once while it runs).
void start_launcher_update_check(const AppHandle& app) {
  spawn_task(launcher_update_check(app));
}

asio::awaitable<void> startup_task(AppHandle app, StartupTimings timings) {
  co_await first_check_and_update(app->shared->game_context, app);
  co_await sleep_for(timings.first_self_check_delay);
  start_launcher_update_check(app);
  for (unsigned round = 0; !timings.rounds || round < *timings.rounds; ++round) {
    co_await sleep_for(timings.period);
    Shared& shared = *app->shared;
    GameContext& ctx = *shared.game_context;
    if (shared.running_clients.load() == 0 && !ctx.is_busy.load() &&
        periodic_check_allowed(game_status(ctx)))
      spawn_game_check(shared.game_context, true);
    start_launcher_update_check(app);
  }
}

}  // namespace app
}  // namespace vdm
