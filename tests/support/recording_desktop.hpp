// A Desktop that records what the assembly asks of it: the tray it was given,
// the window handler, posted work (run at once).
#pragma once

#include <optional>

#include "app/app.hpp"

namespace vdm::test {

class RecordingDesktop final : public Desktop {
 public:
  Status<std::string> build(const AppHandle&, DesktopHooks) override {
    return ok_status<std::string>();
  }
  int run() override { return 0; }
  void post(std::function<void()> fn) override { fn(); }
  Status<std::string> create_tray(const TraySpec& spec,
                                  std::function<void(const std::string&)> on_menu,
                                  std::function<void(const TrayIconEvent&)> on_icon) override {
    if (tray_error) return fail(*tray_error);
    tray = spec;
    this->on_menu = std::move(on_menu);
    this->on_icon = std::move(on_icon);
    return ok_status<std::string>();
  }
  bool set_main_window_handler(std::function<void(WindowEvent&)> handler) override {
    window_handler = std::move(handler);
    return true;
  }

  std::optional<std::string> tray_error;
  std::optional<TraySpec> tray;
  std::function<void(const std::string&)> on_menu;
  std::function<void(const TrayIconEvent&)> on_icon;
  std::function<void(WindowEvent&)> window_handler;
};

}  // namespace vdm::test
