#include "app/app.hpp"

#include <cstdio>
#include <system_error>

#include "app/commands.hpp"
#include "app/startup_task.hpp"
#include "app/tray.hpp"
#include "async/runtime.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "base/single_instance.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace app {
namespace fs = std::filesystem;

bool has_hidden_arg(const std::vector<std::string>& args) {
  for (const auto& a : args)
    if (a == "--hidden") return true;
  return false;
}

void on_second_instance(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
  show_main_window(*app);
}

Status<std::string> app_setup(const AppHandle& app_in, const SetupOptions& options) {
  // Our own copy of the handle.
  AppHandle app = app_in;

  // The data folder; failing to create it only makes later writes fail.
  fs::path data_dir = resolve_data_dir();
  std::error_code ec;
  if (!data_dir.empty()) fs::create_directories(data_dir, ec);

  // Settings: anything unreadable gives the defaults, never written back.
  auto settings = std::make_shared<SettingsState>();
  settings->path = data_dir / "settings.json";
  settings->current = load_settings(settings->path);
  app->settings = settings;

  // The engine's context. It reads the settings through the settings record
  // itself rather than the whole handle, which would make a reference cycle.
  auto ctx = std::make_shared<GameContext>();
  ctx->app_handle = app->shell;
  ctx->install_target = [settings] { return read_install_target(*settings); };
  ctx->current_settings = [settings] { return current_settings(*settings); };
  auto game_client = build_http_client();
  if (!game_client) return fail("http client: " + game_client.error());
  ctx->http_client = *game_client;

  // The self-update group starts with its initializers; the second client.
  auto shared = std::make_shared<Shared>();
  shared->data_dir = data_dir;
  shared->game_context = ctx;
  auto client = build_http_client();
  if (!client) return fail("http client: " + client.error());
  shared->http_client = *client;
  shared->last_content = nullptr;
  app->shared = shared;

  // The tray.
  if (auto t = build_tray(app); !t) return t;

  // The window, unless started hidden, and its close policy.
  if (main_window(*app)) {
    if (!has_hidden_arg(app->args)) show_main_window(*app);
    if (app->desktop)
      app->desktop->set_main_window_handler(
          [app](WindowEvent& e) { on_main_window_event(app, e); });
  }

  // The start-up task, detached.
  if (options.start_startup_task) spawn_task(startup_task(app));
  return ok_status<std::string>();
}

void start_failed(const std::string& error) {
  std::fprintf(stderr, "erro ao iniciar o launcher: %s\n", error.c_str());
  end_process(101);
}

void launcher_main(std::shared_ptr<Desktop> desktop, std::vector<std::string> args) {
  auto app = std::make_shared<App>();
  app->args = args;
  app->desktop = desktop;

  // The single-instance guard acts first, before anything is set up: a second
  // start hands over and ends here.
  std::error_code ec;
  SecondStart self{args, fs::current_path(ec).string()};
  SingleInstance::Role role = SingleInstance::Role::Primary;
  SingleInstanceOptions guard_options;
  guard_options.name = config::kIdentifier;
  auto guard = SingleInstance::acquire(
      guard_options, self,
      [desktop, app](SecondStart s) {
        desktop->post([app, s = std::move(s)] { on_second_instance(app, s.args, s.cwd); });
      },
      &role);
  if (!guard) start_failed(guard.error());
  if (role == SingleInstance::Role::HandedOver) end_process(0);
  // It listens for the life of the process; the process ends without
  // destroying it.
  static std::unique_ptr<SingleInstance> kept;
  kept = std::move(*guard);

  // Only the one instance clears what earlier self-updates left in the
  // temporary folder: a second start may not touch a download under way.
  remove_installer_leftovers();

  // The shell opener, folder picker, self-updater and start-at-login registrar
  // are parts of the desktop shell; the configuration and page are compiled in.
  DesktopHooks hooks;
  hooks.setup = [](const AppHandle& a) { return app_setup(a); };
  hooks.invoke = [](const AppHandle& a, std::string_view cmd, const nlohmann::json& args,
                    CommandReplyFn reply) {
    return invoke_handler(a, cmd, args, std::move(reply));
  };
  if (auto built = desktop->build(app, std::move(hooks)); !built) start_failed(built.error());
  end_process(desktop->run());
}

}  // namespace app
}  // namespace vdm
