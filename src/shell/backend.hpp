// The seam between the desktop core and a toolkit's back end. The core
// (shell/desktop_core.hpp) holds everything a back end has in common: who may
// talk to it, the page's subscriptions and events, command dispatch and
// replies, the process's ends. A back end only gives primitives: its UI
// thread, one window with a web view on the page, the tray, the opener and
// the folder picker.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "app/desktop.hpp"
#include "base/result.hpp"

namespace vdm {
inline namespace shell {

// The answer channel of one page message. The core calls exactly one of the
// two, on the UI thread, then drops it there.
class PageReply {
 public:
  virtual ~PageReply() = default;
  // `json` is compact JSON text.
  virtual void resolve(const std::string& json) = 0;
  virtual void reject(const std::string& message) = 0;
};

// One message the page posted on the command channel.
struct PageCall {
  std::optional<std::string> page_url;  // the document the view shows, when it has one
  std::optional<std::string> text;      // none when the message is not a string
  std::unique_ptr<PageReply> reply;
};

// What a back end tells the core; all on the UI thread.
class BackendHost {
 public:
  virtual ~BackendHost() = default;
  virtual void on_page_call(PageCall call) = 0;
  // The view committed a new document, which has its own subscriptions.
  virtual void on_document_committed() = 0;
  // The window manager asks to close the window; the handler may veto it.
  virtual void on_window_event(WindowEvent& event) = 0;
};

enum class WindowOp {
  Unminimize,
  Show,
  Focus,
  Minimize,
  Hide,
  Close,  // as a click on the close button: a close request
  ToggleMaximize,
  StartDragging,  // a move with the pointer, while its button is still down
};

class Backend {
 public:
  virtual ~Backend() = default;

  // The toolkit, the program's name and icon, the web context serving the
  // page with the bridge script and the command channel. Before anything else.
  virtual Status<std::string> init(BackendHost& host) = 0;
  // Dispatches on the UI thread until the process ends (SIGTERM, SIGINT and
  // SIGHUP end it with code 0).
  virtual void run() = 0;
  // Runs `fn` on the UI thread, behind everything posted before; any thread.
  virtual void post(std::function<void()> fn) = 0;

  // The rest on the UI thread, unless said otherwise.
  // The window "main" as the configuration has it, loading the start page;
  // destroying it ends the process with code 0.
  virtual void create_window() = 0;
  // Without a window these do nothing.
  virtual void window(WindowOp op) = 0;
  virtual bool window_maximized() = 0;
  // Runs a script in the page; dropped while there is no view.
  virtual void evaluate_script(const std::string& script) = 0;

  virtual Status<std::string> create_tray(const TraySpec& spec,
                                          std::function<void(const std::string& id)> on_menu,
                                          std::function<void(const TrayIconEvent&)> on_icon) = 0;

  // The opener; any thread. False when nothing could be opened.
  virtual bool open_url(const std::string& url) = 0;
  virtual bool open_path(const std::string& path) = 0;
  // The native folder picker over the window, starting in `start_folder` when
  // given; `done` gets the chosen folder or none, on the UI thread.
  virtual void pick_folder(const std::string& title, const std::optional<std::string>& start_folder,
                           std::function<void(std::optional<std::string>)> done) = 0;
};

}  // namespace shell
}  // namespace vdm
