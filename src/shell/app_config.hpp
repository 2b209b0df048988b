// The application configuration compiled into the launcher: identity, the one
// window, the page's security policy and the framework commands the page may
// call. Nothing here is read from disk or changed by the user.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vdm {
inline namespace shell {

struct Identity {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::string description;
  std::string package_name;
};
const Identity& app_identity();

struct Rgba {
  std::uint8_t r, g, b, a;
};

struct WindowConfig {
  std::string label = "main";
  std::string url = "index.html";
  std::string title;
  int width = 1280, height = 720;
  int min_width = 1100, min_height = 640;
  bool center = true;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool decorations = false;
  bool visible = false;
  bool focus = true;
  bool fullscreen = false, maximized = false, transparent = false;
  bool always_on_top = false, skip_taskbar = false;
  bool shadow = true;
  bool drag_drop = true;
  Rgba background{13, 11, 10, 255};
};
const WindowConfig& main_window_config();

// The page is served from memory under a scheme of our own; its origin is
// what 'self' means to the policy.
inline constexpr std::string_view kPageScheme = "vdm";
inline constexpr std::string_view kPageHost = "app";
std::string page_origin();     // "vdm://app"
std::string page_start_url();  // "vdm://app/index.html"
// Whether `url` is a document of the page's origin: only those are served
// the page's files, shown in the view and heard on the command channel.
bool is_page_url(std::string_view url);

// The page security policy: five directives, one line.
std::string page_csp();

// The start-at-login entry's launch arguments.
const std::vector<std::string>& autostart_args();

// Framework commands are "plugin:" + area + "|" + command; everything else is
// one of the application's own commands.
bool is_framework_command(std::string_view cmd);
// Whether the page of the window "main" may call this framework command.
bool framework_command_granted(std::string_view cmd);
const std::vector<std::string>& granted_framework_commands();
std::string framework_refusal_text(std::string_view cmd);

}  // namespace shell
}  // namespace vdm
