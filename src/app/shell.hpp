// What the core asks of the desktop shell. The shell's DesktopCore implements
// it; tests use a recording stand-in. Every operation may be called from any thread:
// window operations are carried out on the UI thread and their results are
// ignored, as the launcher treats them all as fire-and-forget.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/events.hpp"

namespace vdm {
inline namespace app {

class Shell : public EventSink {
 public:
  // The window labelled "main".
  virtual bool has_main_window() = 0;
  virtual void window_unminimize() = 0;
  virtual void window_show() = 0;
  virtual void window_focus() = 0;
  virtual void window_minimize() = 0;
  virtual void window_hide() = 0;
  // A close request: it takes the window's close policy (hide or quit).
  virtual void window_close() = 0;

  // Ends the application through its event loop.
  virtual void exit_app(int code) = 0;

  // The shell opener: a web address in the default browser, a folder in the
  // file manager. False when nothing could be opened.
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_path(const std::string& path) = 0;

  // The native folder picker; `done` gets the chosen folder or none on cancel,
  // on whatever thread the shell answers from.
  virtual void pick_folder(const std::string& title, const std::string& start_dir,
                           std::function<void(std::optional<std::string>)> done) = 0;

  // The start-at-login registrar (launch argument exactly "--hidden").
  virtual bool set_autostart(bool enabled) = 0;
};

// show_main_window: unminimize, show, focus, in this order.
inline void show_main_window(Shell& shell) {
  if (!shell.has_main_window()) return;
  shell.window_unminimize();
  shell.window_show();
  shell.window_focus();
}

}  // namespace app
}  // namespace vdm
