#include "app/game_play.hpp"

#include <filesystem>
#include <system_error>
#include <thread>

#include "app/refusal.hpp"
#include "async/runtime.hpp"
#include "engine/tasks.hpp"
#include "formats/formats.hpp"

namespace vdm::inline app {

namespace {

// Puts the main window away as onPlay says. Runs before the client's watcher
// exists, so a client that ends at once still finds hidden_by_play set and
// brings the window back.
void act_on_play(const AppHandle& app, std::chrono::milliseconds exit_delay) {
  Shell& shell = *app->shell;
  if (!shell.has_main_window()) return;
  const std::string on_play = current_settings(*app->settings).onPlay;
  if (on_play == "minimize") {
    app->shared->hidden_by_play.store(true);
    shell.window_minimize();
  } else if (on_play == "tray") {
    app->shared->hidden_by_play.store(true);
    shell.window_hide();
  } else if (on_play == "close") {
    app->shared->quitting.store(true);
    exit_after_delay(app, exit_delay);
  }
}

void start_watcher(ChildProcess child, const AppHandle& app) {
  try {
    std::thread(watch_game_exit, child, app).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the client is running and counted, so someone
    // must still see it end or the launcher would think it runs for ever.
    Runtime::global().post_blocking([child, app] { watch_game_exit(child, app); });
  }
}

asio::awaitable<void> exit_later(AppHandle app, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  app->shell->exit_app(0);
}

}  // namespace

void emit_game_running(const AppHandle& app, bool running) {
  app->shell->emit("game:running", nlohmann::json(running));
}

nlohmann::json game_play(const AppHandle& app, const std::vector<std::string>& extra,
                         std::chrono::milliseconds exit_delay) {
  Shared& shared = *app->shared;
  GameContext& ctx = *shared.game_context;

  if (game_status(ctx) != GameStatus::ready) return refusal_reply(Refusal::not_ready);
  for (const auto& arg : extra)
    if (!valid_extra_arg(arg)) return refusal_reply(Refusal::bad_args);

  const InstallTarget target = ctx.install_target();
  const Installed idx = load_installed(target);
  if (!idx.exe) return refusal_reply(Refusal::missing_exe);
  const std::filesystem::path dir = target.install_dir;
  auto exe = safe_join(dir, *idx.exe);
  std::error_code ec;
  if (!exe.ok() || !std::filesystem::exists(*exe, ec)) return refusal_reply(Refusal::missing_exe);

  // Releases carry no file modes: the client the index names is the one file
  // that has to be executable, so it is made so before it starts.
  make_executable(*exe);

  std::vector<std::string> argv = idx.args;
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto child = start_process(*exe, argv, dir);
  if (!child.ok()) return refusal_reply(child.error());

  shared.running_clients.fetch_add(1);
  emit_game_running(app, true);
  act_on_play(app, exit_delay);
  start_watcher(*child, app);
  return nlohmann::json{{"ok", true}};
}

void watch_game_exit(ChildProcess child, AppHandle app) {
  (void)child.wait();
  Shared& shared = *app->shared;
  if (shared.running_clients.fetch_sub(1) != 1) return;
  emit_game_running(app, false);
  if (shared.hidden_by_play.exchange(false)) show_main_window(*app->shell);
  spawn_game_check(shared.game_context, true);
}

void exit_after_delay(const AppHandle& app, std::chrono::milliseconds delay) {
  spawn_task(exit_later(app, delay));
}

}  // namespace vdm::inline app
