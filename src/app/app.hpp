// The application handle and the records registered at start-up. Commands,
// tasks and handlers reach every piece of shared state through these.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/desktop.hpp"
#include "app/shell.hpp"
#include "engine/context.hpp"
#include "formats/settings.hpp"
#include "net/http_client.hpp"
#include "services/self_update.hpp"

namespace vdm {
inline namespace app {

struct Shared {
  std::filesystem::path data_dir;
  std::shared_ptr<GameContext> game_context;
  std::shared_ptr<HttpClient> http_client;
  SelfUpdate self_update;
  std::atomic<std::uint64_t> running_clients{0};
  std::mutex last_content_mu;
  nlohmann::json last_content;  // null until a feed was delivered or set
  std::atomic<bool> hidden_by_play{false};
  std::atomic<bool> quitting{false};
};

// What a copy of the application handle reaches: the shell and the two
// registered records. Built once by the setup step, never replaced.
struct App {
  std::shared_ptr<Shell> shell;
  std::shared_ptr<SettingsState> settings;
  std::shared_ptr<Shared> shared;
  std::vector<std::string> args;  // the process arguments, program path first
  // The framework beneath the shell: tray, window-event handler, UI thread.
  std::shared_ptr<Desktop> desktop;
};

using AppHandle = std::shared_ptr<App>;

// The program's main routine: single-instance guard first (a second start
// hands over and ends with 0), then the application built on `desktop` and its
// event loop, whose code the process ends with. A build failure prints "erro
// ao iniciar o launcher" with the error and ends with 101. Every end goes
// through end_process (base/process.hpp).
[[noreturn]] void launcher_main(std::shared_ptr<Desktop> desktop, std::vector<std::string> args);

// A start that cannot go on (the guard, the desktop or the setup step failed):
// prints "erro ao iniciar o launcher" with the error and ends with 101.
[[noreturn]] void start_failed(const std::string& error);

// The setup step: data folder, settings, the shared records, tray, window,
// start-up task. Fails only when the tray (or an HTTP client) cannot be made.
struct SetupOptions {
  bool start_startup_task = true;  // tests that only look at the records turn it off
};
Status<std::string> app_setup(const AppHandle& app, const SetupOptions& options = {});

// A later start of the launcher: its arguments and folder are ignored, the
// window comes forward.
void on_second_instance(const AppHandle& app, const std::vector<std::string>& args,
                        const std::string& cwd);

// True when some argument (the program path included) is exactly "--hidden".
bool has_hidden_arg(const std::vector<std::string>& args);

// main_window: whether the window "main" exists; show_main_window: unminimize,
// show and focus it (app/shell.hpp).
inline bool main_window(const App& app) { return app.shell && app.shell->has_main_window(); }
inline void show_main_window(const App& app) {
  if (app.shell) show_main_window(*app.shell);
}

}  // namespace app
}  // namespace vdm
