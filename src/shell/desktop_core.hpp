// The desktop shell without its toolkit: the Desktop the start-up assembly
// drives and the Shell the engine and commands see, over one Backend. It
// decides who may talk to the launcher (the page's own origin, and of the
// framework commands only the granted ones), keeps the page's subscriptions,
// batches events to the page in emission order, dispatches commands and
// answers each call once, on the UI thread.
#pragma once

#include <atomic>
#include <memory>

#include "app/desktop.hpp"
#include "app/shell.hpp"
#include "shell/backend.hpp"
#include "shell/page_events.hpp"

namespace vdm {
inline namespace shell {

class DesktopCore final : public Desktop,
                          public Shell,
                          public BackendHost,
                          public std::enable_shared_from_this<DesktopCore> {
 public:
  explicit DesktopCore(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}

  // ---- Desktop -------------------------------------------------------------
  Status<std::string> build(const AppHandle& app, DesktopHooks hooks) override;
  // Creates the window and runs the setup hook (a failure ends the process
  // with code 101), then the back end's loop.
  int run() override;
  void post(std::function<void()> fn) override;
  Status<std::string> create_tray(const TraySpec& spec,
                                  std::function<void(const std::string&)> on_menu,
                                  std::function<void(const TrayIconEvent&)> on_icon) override;
  bool set_main_window_handler(std::function<void(WindowEvent&)> handler) override;

  // ---- Shell ---------------------------------------------------------------
  void emit(std::string_view name, const nlohmann::json& payload) override;
  bool has_main_window() override;
  void window_unminimize() override;
  void window_show() override;
  void window_focus() override;
  void window_minimize() override;
  void window_hide() override;
  void window_close() override;
  void exit_app(int code) override;
  bool open_url(const std::string& url) override;
  bool open_path(const std::string& path) override;
  void pick_folder(const std::string& title, const std::string& start_dir,
                   std::function<void(std::optional<std::string>)> done) override;
  bool set_autostart(bool enabled) override;

  // ---- BackendHost ---------------------------------------------------------
  void on_page_call(PageCall call) override;
  void on_document_committed() override;
  void on_window_event(WindowEvent& event) override;

 private:
  void start();
  void on_window(WindowOp op);
  void flush_events();
  Result<std::string, std::string> framework_command(const std::string& cmd,
                                                     const nlohmann::json& args);

  std::shared_ptr<Backend> backend_;
  AppHandle app_;
  DesktopHooks hooks_;
  std::atomic<bool> window_exists_{false};
  std::function<void(WindowEvent&)> window_handler_;  // UI thread only
  PageEvents events_;
};

}  // namespace shell
}  // namespace vdm
