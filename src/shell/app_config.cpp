#include "shell/app_config.hpp"

#include <algorithm>

#include "vdm/config.hpp"

namespace vdm {
inline namespace shell {

const Identity& app_identity() {
  static const Identity id{config::kProductName, config::kVersion, config::kIdentifier,
                           config::kDescription, "veldmoor-launcher"};
  return id;
}

const WindowConfig& main_window_config() {
  static const WindowConfig w = [] {
    WindowConfig c;
    c.title = config::kProductName;
    return c;
  }();
  return w;
}

std::string page_origin() { return std::string(kPageScheme) + "://" + std::string(kPageHost); }

std::string page_start_url() { return page_origin() + "/" + main_window_config().url; }

bool is_page_url(std::string_view url) { return url.starts_with(page_origin() + "/"); }

std::string page_csp() {
  // Page files and the command channel share our one scheme: the bridge's
  // calls are requests of the page's own origin, which connect-src allows.
  const std::string scheme = std::string(kPageScheme) + ":";
  const std::string origin = page_origin();
  return "default-src 'self'; img-src 'self' https: data: " + scheme + " " + origin +
         "; style-src 'self' 'unsafe-inline'; script-src 'self'; connect-src 'self' " + scheme +
         " " + origin;
}

const std::vector<std::string>& autostart_args() {
  static const std::vector<std::string> a{"--hidden"};
  return a;
}

bool is_framework_command(std::string_view cmd) { return cmd.starts_with("plugin:"); }

const std::vector<std::string>& granted_framework_commands() {
  // What the page relies on (its event subscriptions, drag regions and the
  // double click on them) plus the read-only queries the shell answers.
  static const std::vector<std::string> g{
      "plugin:event|listen",          "plugin:event|unlisten",
      "plugin:window|start_dragging", "plugin:window|internal_toggle_maximize",
      "plugin:window|is_maximized",   "plugin:app|name",
      "plugin:app|version",           "plugin:app|identifier",
  };
  return g;
}

bool framework_command_granted(std::string_view cmd) {
  const auto& g = granted_framework_commands();
  return std::find(g.begin(), g.end(), cmd) != g.end();
}

std::string framework_refusal_text(std::string_view cmd) {
  return std::string(cmd) + " not allowed. Command not found or not granted to the window \"main\"";
}

}  // namespace shell
}  // namespace vdm
