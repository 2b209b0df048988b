/*
 * Implements the toolkit-independent desktop core over a Backend. build initialises the back end
 * with this object as its host; run posts start and then dispatches, and start creates the window
 * before the setup hook runs. Page calls arrive on the UI thread and are checked for origin and
 * shape. Each is then either answered here, as a granted framework command, or handed to the
 * application's invoke hook, whose reply may come from any thread and is posted back. Window
 * operations, folder picking and exit are posted to the UI thread; events are queued and flushed
 * there as a script.
 */
#include "shell/desktop_core.hpp"

#include <filesystem>

#include "app/app.hpp"
#include "app/commands.hpp"
#include "base/autostart.hpp"
#include "base/process.hpp"
#include "formats/page_message.hpp"
#include "shell/app_config.hpp"

namespace vdm {
inline namespace shell {
namespace {

using Json = nlohmann::json;

// Compact JSON; invalid UTF-8 in strings is replaced instead of throwing.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page call waiting for its answer. Answered exactly once on the UI thread;
// a call whose handler dropped its reply function is rejected.
class PendingReply {
 public:
  PendingReply(std::unique_ptr<PageReply> reply, std::shared_ptr<Backend> backend)
      : reply_(std::move(reply)), backend_(std::move(backend)) {}
  // Any thread: the last owner may be a command's own task.
  ~PendingReply() {
    if (!reply_) return;
    // Moved into a shared_ptr so the posted task owns the reply after this object is gone:
    // destruction may happen on any thread, but the reject runs on the UI thread.
    std::shared_ptr<PageReply> r = std::move(reply_);
    backend_->post([r] { r->reject("the command gave no answer"); });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // UI thread only.
  void complete(const Result<std::string, std::string>& r) {
    // A second complete does nothing, which keeps each call to a single answer.
    if (!reply_) return;
    if (r.ok())
      reply_->resolve(r.value());
    else
      reply_->reject(r.error());
    reply_.reset();
  }

 private:
  std::unique_ptr<PageReply> reply_;
  std::shared_ptr<Backend> backend_;
};

// Walks up from the absolute form of dir to the nearest existing directory, so
// "/home/u/gone/deeper" yields "/home/u". Gives none when absolute fails or nothing up to the root
// is a directory.
std::optional<std::string> existing_folder_near(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) return std::nullopt;
  for (; !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p, ec)) return p.string();
    // The root is its own parent; stopping here keeps the loop from repeating it forever.
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

}  // namespace

// ---- Desktop ---------------------------------------------------------------

Status<std::string> DesktopCore::build(const AppHandle& app, DesktopHooks hooks) {
  app_ = app;
  hooks_ = std::move(hooks);
  // On a failed init the app's shell stays unset and the error is returned.
  if (auto r = backend_->init(*this); !r) return r;
  app->shell = shared_from_this();
  return ok_status<std::string>();
}

int DesktopCore::run() {
  // start is posted before run so that it executes inside the UI loop once dispatching has begun.
  backend_->post([self = shared_from_this()] { self->start(); });
  backend_->run();
  return 0;
}

void DesktopCore::start() {
  backend_->create_window();
  // Set only after create_window, so set_main_window_handler refuses before this point.
  window_exists_ = true;
  // A missing setup hook counts as success; a failed one goes to start_failed.
  auto r = hooks_.setup ? hooks_.setup(app_) : ok_status<std::string>();
  if (!r) start_failed(r.error());
}

void DesktopCore::post(std::function<void()> fn) { backend_->post(std::move(fn)); }

Status<std::string> DesktopCore::create_tray(const TraySpec& spec,
                                             std::function<void(const std::string&)> on_menu,
                                             std::function<void(const TrayIconEvent&)> on_icon) {
  return backend_->create_tray(spec, std::move(on_menu), std::move(on_icon));
}

bool DesktopCore::set_main_window_handler(std::function<void(WindowEvent&)> handler) {
  if (!window_exists_) return false;
  window_handler_ = std::move(handler);
  return true;
}

// ---- Shell -----------------------------------------------------------------

void DesktopCore::emit(std::string_view name, const Json& payload) {
  // The third argument is how the queue asks for a flush: it posts flush_events to the UI thread,
  // where the queued events run as one script.
  events_.queue(name, dump(payload),
                [this] { backend_->post([self = shared_from_this()] { self->flush_events(); }); });
}

void DesktopCore::flush_events() {
  std::string script = events_.take_script();
  // An empty script means nothing was pending, so the view is not touched.
  if (!script.empty()) backend_->evaluate_script(script);
}

bool DesktopCore::has_main_window() { return window_exists_.load(); }

void DesktopCore::on_window(WindowOp op) {
  // Callable from any thread; the operation itself runs on the UI thread.
  backend_->post([self = shared_from_this(), op] { self->backend_->window(op); });
}

void DesktopCore::window_unminimize() { on_window(WindowOp::Unminimize); }
void DesktopCore::window_show() { on_window(WindowOp::Show); }
void DesktopCore::window_focus() { on_window(WindowOp::Focus); }
void DesktopCore::window_minimize() { on_window(WindowOp::Minimize); }
void DesktopCore::window_hide() { on_window(WindowOp::Hide); }
void DesktopCore::window_close() { on_window(WindowOp::Close); }

void DesktopCore::exit_app(int code) {
  // Posted, so the process ends only after the tasks already queued ahead of it.
  backend_->post([code] { end_process(code); });
}

bool DesktopCore::open_url(const std::string& url) { return backend_->open_url(url); }

bool DesktopCore::open_path(const std::string& path) { return backend_->open_path(path); }

void DesktopCore::pick_folder(const std::string& title, const std::string& start_dir,
                              std::function<void(std::optional<std::string>)> done) {
  backend_->post([self = shared_from_this(), title, start_dir, done = std::move(done)]() mutable {
    // The start folder is resolved on the UI thread just before the picker opens.
    self->backend_->pick_folder(title, existing_folder_near(start_dir), std::move(done));
  });
}

bool DesktopCore::set_autostart(bool enabled) {
  // The entry launches the current executable with autostart_args, so a login start passes
  // "--hidden".
  AutostartEntry e{app_identity().identifier, app_identity().product_name,
                   app_identity().description, current_executable(), autostart_args()};
  return Autostart(std::move(e), autostart_dir()).set_enabled(enabled).ok();
}

// ---- the command channel ---------------------------------------------------

void DesktopCore::on_page_call(PageCall call) {
  // Made first so every return below answers through it; if the hook drops fn without replying,
  // the destructor rejects the call.
  auto pending = std::make_shared<PendingReply>(std::move(call.reply), backend_);
  // Only the page's own document has the channel.
  if (!call.page_url || !is_page_url(*call.page_url)) {
    pending->complete(fail(std::string("commands are only taken from the launcher's page")));
    return;
  }
  // One JSON text {"cmd", "args"}.
  if (!call.text) {
    pending->complete(fail(malformed_message_text()));
    return;
  }
  auto msg = decode_page_message(*call.text);
  if (!msg) {
    pending->complete(fail(std::move(msg.error())));
    return;
  }
  std::string cmd = std::move(msg->cmd);
  Json args = std::move(msg->args);
  // Framework commands answer here, when granted.
  if (is_framework_command(cmd)) {
    pending->complete(framework_command_granted(cmd) ? framework_command(cmd, args)
                                                     : fail(framework_refusal_text(cmd)));
    return;
  }
  // The application's own, answered from any thread, delivered on this one.
  CommandReplyFn fn = [pending, backend = backend_](Result<std::string, std::string> r) {
    backend->post([pending, r = std::move(r)] { pending->complete(r); });
  };
  // A missing hook, or one that returns false, means the command is unknown.
  if (!hooks_.invoke || !hooks_.invoke(app_, cmd, args, fn))
    pending->complete(fail(unknown_command_text(cmd)));
}

Result<std::string, std::string> DesktopCore::framework_command(const std::string& cmd,
                                                                const Json& args) {
  // listen answers with the subscription id as JSON number text; unlisten answers null.
  if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
    auto sub = read_event_subscription(cmd, args);
    if (!sub) return fail(std::move(sub.error()));
    if (cmd == "plugin:event|listen") {
      events_.listen(sub->event, sub->id);
      return std::to_string(sub->id);
    }
    events_.unlisten(sub->event, sub->id);
    return std::string("null");
  }
  if (cmd == "plugin:window|start_dragging") {
    backend_->window(WindowOp::StartDragging);
    return std::string("null");
  }
  if (cmd == "plugin:window|internal_toggle_maximize") {
    // When the configuration disallows maximising, the toggle is skipped but the call still
    // answers null.
    if (main_window_config().maximizable) backend_->window(WindowOp::ToggleMaximize);
    return std::string("null");
  }
  if (cmd == "plugin:window|is_maximized")
    return std::string(backend_->window_maximized() ? "true" : "false");
  if (cmd == "plugin:app|name") return dump(app_identity().product_name);
  if (cmd == "plugin:app|version") return dump(app_identity().version);
  if (cmd == "plugin:app|identifier") return dump(app_identity().identifier);
  // Reached only by a granted name with no branch above; it gets the same refusal text as an
  // ungranted one.
  return fail(framework_refusal_text(cmd));
}

// A new document starts without the old one's subscriptions.
void DesktopCore::on_document_committed() { events_.clear(); }

void DesktopCore::on_window_event(WindowEvent& event) {
  // Window events that arrive before a handler is set are ignored here.
  if (window_handler_) window_handler_(event);
}

}  // namespace shell
}  // namespace vdm
