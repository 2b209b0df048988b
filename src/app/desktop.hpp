// The desktop framework beneath the shell: what the start-up assembly, the
// tray and the window policy need from it beyond the Shell operations that
// the engine and the commands use. The shell's DesktopCore implements it;
// tests use a recording stand-in. Only the core's assembly code sees this
// interface.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace app {

struct App;
using AppHandle = std::shared_ptr<App>;

struct TrayMenuEntry {
  std::string id;  // empty for a separator
  std::string text;
  bool separator = false;
};

struct TraySpec {
  std::string id{};
  std::string tooltip{};
  std::vector<TrayMenuEntry> menu{};
  bool use_window_icon = true;  // the default window icon as image, when there is one
};

struct TrayIconEvent {
  enum class Kind { Click, DoubleClick, Enter, Move, Leave };
  enum class Button { Left, Right, Middle };
  enum class State { Down, Up };
  Kind kind = Kind::Click;
  Button button = Button::Left;
  State state = State::Up;
};

struct WindowEvent {
  enum class Kind {
    CloseRequested,
    Resized,
    Moved,
    Destroyed,
    Focused,
    ScaleFactorChanged,
    DragDrop,
    ThemeChanged
  };
  Kind kind = Kind::CloseRequested;
  bool close_vetoed = false;  // set by the handler of a CloseRequested event
};

// One command call's answer, as the command handler gives it (compact JSON
// text, or the rejection text); from any thread.
using CommandReplyFn = std::function<void(Result<std::string, std::string>)>;

struct DesktopHooks {
  // Runs once on the UI thread, once the hidden window "main" exists.
  std::function<Status<std::string>(const AppHandle&)> setup;
  // The application's own commands; false for a name it does not know.
  std::function<bool(const AppHandle&, std::string_view cmd, const nlohmann::json& args,
                     CommandReplyFn reply)>
      invoke;
};

class Desktop {
 public:
  virtual ~Desktop() = default;

  // Builds the application from the compiled-in configuration and the
  // embedded page: sets app->shell. The window is made later, by run().
  virtual Status<std::string> build(const AppHandle& app, DesktopHooks hooks) = 0;
  // Runs the event loop: creates the window "main" hidden, calls the setup
  // hook, then dispatches until the application ends. Returns an exit code.
  virtual int run() = 0;

  // Runs `fn` on the UI thread, after everything posted before it.
  virtual void post(std::function<void()> fn) = 0;

  // Creates the tray icon for the life of the process.
  virtual Status<std::string> create_tray(const TraySpec& spec,
                                          std::function<void(const std::string& id)> on_menu,
                                          std::function<void(const TrayIconEvent&)> on_icon) = 0;

  // Installs the window-event handler of the window "main"; false when there
  // is no such window.
  virtual bool set_main_window_handler(std::function<void(WindowEvent&)> handler) = 0;
};

}  // namespace app
}  // namespace vdm
