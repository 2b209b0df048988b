#include "app/tray.hpp"

#include "app/game_play.hpp"
#include "engine/tasks.hpp"

namespace vdm {
inline namespace app {

TraySpec tray_spec() {
  TraySpec s;
  s.id = "main";
  s.tooltip = "Veldmoor";
  s.menu = {
      {"open", "Abrir Veldmoor"},
      {"play", "Jogar"},
      {"check", "Procurar atualizações"},
      {"", "", true},
      {"quit", "Sair"},
  };
  s.use_window_icon = true;
  return s;
}

Status<std::string> build_tray(const AppHandle& app) {
  if (!app->desktop) return fail(std::string("no desktop to put the tray icon on"));
  // The tray handlers get the handle with each call, as the framework's do;
  // a weak reference keeps the desktop from owning the application.
  std::weak_ptr<App> weak = app;
  return app->desktop->create_tray(
      tray_spec(),
      [weak](const std::string& id) {
        if (auto a = weak.lock()) on_tray_menu(a, id);
      },
      [weak](const TrayIconEvent& e) {
        if (auto a = weak.lock()) on_tray_icon(a, e);
      });
}

namespace {

// Quitting is set before the pause, both before the exit is asked for.
void quit(const AppHandle& app) {
  app->shared->quitting.exchange(true);
  app->shared->game_context->pause_requested->exchange(true);
  app->shell->exit_app(0);
}

}  // namespace

void on_tray_menu(const AppHandle& app, const std::string& id) {
  if (id == "open") {
    show_main_window(*app);
  } else if (id == "play") {
    (void)game_play(app, {});
  } else if (id == "check") {
    spawn_game_check(app->shared->game_context, true);
  } else if (id == "quit") {
    quit(app);
  }
}

void on_tray_icon(const AppHandle& app, const TrayIconEvent& e) {
  if (e.kind == TrayIconEvent::Kind::Click && e.button == TrayIconEvent::Button::Left &&
      e.state == TrayIconEvent::State::Up)
    show_main_window(*app);
}

void on_main_window_event(const AppHandle& app, WindowEvent& e) {
  if (e.kind != WindowEvent::Kind::CloseRequested) return;
  if (app->shared->quitting.load()) return;
  e.close_vetoed = true;
  if (current_settings(*app->settings).closeToTray) {
    if (main_window(*app)) app->shell->window_hide();
  } else {
    quit(app);
  }
}

}  // namespace app
}  // namespace vdm
