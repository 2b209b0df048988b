#include "shell/gtk/gtk_desktop.hpp"

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/app_config.hpp"
#include "app/commands.hpp"
#include "base/autostart.hpp"
#include "base/fs.hpp"
#include "base/process.hpp"
#include "shell/assets.hpp"
#include "shell/bridge_script.hpp"
#include "formats/page_message.hpp"
#include "vdm/config.hpp"

// GTK last: Xlib's macros (Status, None, Bool...) must not reach our headers.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#undef Status

namespace vdm::inline shell::gtk {
namespace {

using Json = nlohmann::json;

// Runs `fn` on the UI thread, always queued behind what was posted before.
void post_ui(std::function<void()> fn) {
  auto* p = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        (*static_cast<std::function<void()>*>(d))();
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// A page call waiting for its answer. Answered exactly once on the UI thread;
// a call whose handler dropped its reply function is rejected.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* ctx)
      : reply_(webkit_script_message_reply_ref(reply)), ctx_(JSC_CONTEXT(g_object_ref(ctx))) {}
  ~PendingReply() {
    if (!reply_) return;
    auto* r = reply_;
    auto* c = ctx_;
    post_ui([r, c] {
      webkit_script_message_reply_return_error_message(r, "the command gave no answer");
      webkit_script_message_reply_unref(r);
      g_object_unref(c);
    });
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // UI thread only.
  void complete(const Result<std::string, std::string>& r) {
    if (!reply_) return;
    if (r.ok()) {
      JSCValue* v = jsc_value_new_from_json(ctx_, r.value().c_str());
      if (v) {
        webkit_script_message_reply_return_value(reply_, v);
        g_object_unref(v);
      } else {
        webkit_script_message_reply_return_error_message(reply_, "the command's answer is not JSON");
      }
    } else {
      webkit_script_message_reply_return_error_message(reply_, r.error().c_str());
    }
    webkit_script_message_reply_unref(reply_);
    g_object_unref(ctx_);
    reply_ = nullptr;
    ctx_ = nullptr;
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* ctx_;
};

std::optional<std::string> existing_folder_near(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::path p = fs::absolute(fs::path(dir), ec);
  if (ec) return std::nullopt;
  for (; !p.empty(); p = p.parent_path()) {
    if (fs::is_directory(p, ec)) return p.string();
    if (p == p.parent_path()) break;
  }
  return std::nullopt;
}

class GtkDesktop final : public Desktop, public Shell, public std::enable_shared_from_this<GtkDesktop> {
 public:
  // ---- Desktop -----------------------------------------------------------
  Status<std::string> build(const AppHandle& app, DesktopHooks hooks) override {
    app_ = app;
    hooks_ = std::move(hooks);
    g_set_prgname(app_identity().package_name.c_str());
    g_set_application_name(app_identity().product_name.c_str());
    if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("cannot open the display"));
    load_icon();
    if (auto ctx = build_web_context(); !ctx) return ctx;
    app->shell = shared_from_this();
    return ok_status<std::string>();
  }

  int run() override {
    for (int sig : {SIGTERM, SIGINT, SIGHUP})
      g_unix_signal_add(
          sig, [](gpointer) -> gboolean { end_process(0); }, nullptr);
    post_ui([self = shared_from_this()] { self->start(); });
    gtk_main();
    return 0;
  }

  void post(std::function<void()> fn) override { post_ui(std::move(fn)); }

  Status<std::string> create_tray(const TraySpec& spec,
                                  std::function<void(const std::string&)> on_menu,
                                  std::function<void(const TrayIconEvent&)> on_icon) override {
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    tray_on_menu_ = std::move(on_menu);
    tray_on_icon_ = std::move(on_icon);
    GtkWidget* menu = gtk_menu_new();
    if (!menu) return fail(std::string("cannot create the tray menu"));
    for (const auto& e : spec.menu) {
      GtkWidget* item = e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
      if (!item) return fail("cannot create the tray menu item " + e.id);
      if (!e.separator) {
        g_object_set_data_full(G_OBJECT(item), "vdm-id", g_strdup(e.id.c_str()), g_free);
        g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                           auto* d = static_cast<GtkDesktop*>(self);
                           std::string id = static_cast<const char*>(g_object_get_data(G_OBJECT(it), "vdm-id"));
                           if (d->tray_on_menu_) d->tray_on_menu_(id);
                         }),
                         this);
      }
      gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    }
    gtk_widget_show_all(menu);
    tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));

    tray_ = (spec.use_window_icon && icon_) ? gtk_status_icon_new_from_pixbuf(icon_) : gtk_status_icon_new();
    if (!tray_) return fail(std::string("cannot create the tray icon"));
    gtk_status_icon_set_name(tray_, spec.id.c_str());
    gtk_status_icon_set_title(tray_, spec.tooltip.c_str());
    gtk_status_icon_set_tooltip_text(tray_, spec.tooltip.c_str());
    tray_menu_on_left_ = spec.menu_on_left_click;
    g_signal_connect(tray_, "button-press-event", G_CALLBACK(on_tray_button), this);
    g_signal_connect(tray_, "button-release-event", G_CALLBACK(on_tray_button), this);
    g_signal_connect(tray_, "popup-menu", G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                       auto* d = static_cast<GtkDesktop*>(self);
                       gtk_menu_popup(GTK_MENU(d->tray_menu_), nullptr, nullptr, gtk_status_icon_position_menu,
                                      icon, button, time);
                     }),
                     this);
    gtk_status_icon_set_visible(tray_, TRUE);
    G_GNUC_END_IGNORE_DEPRECATIONS
    return ok_status<std::string>();
  }

  bool set_main_window_handler(std::function<void(WindowEvent&)> handler) override {
    if (!window_) return false;
    window_handler_ = std::move(handler);
    return true;
  }

  // ---- Shell -------------------------------------------------------------
  void emit(std::string_view name, const Json& payload) override {
    std::string text = dump(payload);
    std::lock_guard lk(events_mu_);
    events_.push_back({std::string(name), std::move(text)});
    if (events_flush_posted_) return;
    events_flush_posted_ = true;
    post_ui([self = shared_from_this()] { self->flush_events(); });
  }

  bool has_main_window() override { return window_exists_.load(); }
  void window_unminimize() override {
    on_window([](GtkWindow* w) { gtk_window_deiconify(w); });
  }
  void window_show() override {
    on_window([](GtkWindow* w) { gtk_widget_show(GTK_WIDGET(w)); });
  }
  void window_focus() override {
    on_window([](GtkWindow* w) { gtk_window_present_with_time(w, server_time(w)); });
  }
  void window_minimize() override {
    on_window([](GtkWindow* w) { gtk_window_iconify(w); });
  }
  void window_hide() override {
    on_window([](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
  }
  void window_close() override {
    on_window([](GtkWindow* w) { gtk_window_close(w); });
  }

  void exit_app(int code) override {
    post_ui([code] { end_process(code); });
  }

  void restart_app() override {
    post_ui([args = app_->args] { restart_process(args); });
  }

  bool open_url(const std::string& url) override { return launch_uri(url); }

  bool open_path(const std::string& path) override {
    GError* err = nullptr;
    gchar* uri = g_filename_to_uri(std::filesystem::absolute(path).c_str(), nullptr, &err);
    if (!uri) {
      g_clear_error(&err);
      return false;
    }
    bool ok = launch_uri(uri);
    g_free(uri);
    return ok;
  }

  void pick_folder(const std::string& title, const std::string& start_dir,
                   std::function<void(std::optional<std::string>)> done) override {
    post_ui([self = shared_from_this(), title, start_dir, done = std::move(done)]() mutable {
      GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
          title.c_str(), self->window_ ? GTK_WINDOW(self->window_) : nullptr,
          GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
      if (auto start = existing_folder_near(start_dir))
        gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start->c_str());
      auto* cb = new std::function<void(std::optional<std::string>)>(std::move(done));
      g_object_set_data_full(G_OBJECT(dlg), "vdm-done", cb, [](gpointer p) {
        delete static_cast<std::function<void(std::optional<std::string>)>*>(p);
      });
      g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* cb = static_cast<std::function<void(std::optional<std::string>)>*>(
                             g_object_get_data(G_OBJECT(d), "vdm-done"));
                         std::optional<std::string> chosen;
                         // Escape gives DELETE_EVENT: everything but ACCEPT is a cancel.
                         if (response == GTK_RESPONSE_ACCEPT) {
                           GFile* f = gtk_file_chooser_get_file(GTK_FILE_CHOOSER(d));
                           if (f) {
                             if (char* p = g_file_get_path(f)) {
                               chosen = p;
                               g_free(p);
                             }
                             g_object_unref(f);
                           }
                         }
                         auto fn = std::move(*cb);
                         g_object_unref(d);
                         if (fn) fn(std::move(chosen));
                       }),
                       nullptr);
      gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
      gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    });
  }

  bool set_autostart(bool enabled) override {
    AutostartEntry e{app_identity().identifier, app_identity().product_name, app_identity().description,
                     current_executable(), autostart_args()};
    return Autostart(std::move(e), autostart_dir()).set_enabled(enabled).ok();
  }

 private:
  struct QueuedEvent {
    std::string name, payload;
  };

  // ---- start-up ----------------------------------------------------------
  void start() {
    create_window();
    auto r = hooks_.setup ? hooks_.setup(app_) : ok_status<std::string>();
    if (!r) {
      std::fprintf(stderr, "erro ao iniciar o launcher: %s\n", r.error().c_str());
      end_process(101);
    }
  }

  void load_icon() {
    const EmbeddedFile* f = find_embedded(embedded_files(), "/assets/icon.png");
    auto bytes = f ? decompress(*f) : std::nullopt;
    if (!bytes) return;
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(), nullptr) &&
        gdk_pixbuf_loader_close(loader, nullptr)) {
      if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) icon_ = GDK_PIXBUF(g_object_ref(pb));
    } else {
      gdk_pixbuf_loader_close(loader, nullptr);
    }
    g_object_unref(loader);
    // A missing or unreadable icon leaves the application without one.
    if (icon_) gtk_window_set_default_icon(icon_);
  }

  Status<std::string> build_web_context() {
    // The web view's own data (cache, storage) lives in the per-user data area.
    std::string data = std::string(g_get_user_data_dir()) + "/" + app_identity().identifier + "/webview";
    std::string cache = std::string(g_get_user_cache_dir()) + "/" + app_identity().identifier + "/webview";
    WebKitWebsiteDataManager* mgr = webkit_website_data_manager_new(
        "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(mgr);
    g_object_unref(mgr);
    if (!web_context_) return fail(std::string("cannot create the web context"));
    webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
    csp_ = page_csp();
    std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), on_scheme_request, this, nullptr);
    webkit_security_manager_register_uri_scheme_as_secure(webkit_web_context_get_security_manager(web_context_),
                                                          scheme.c_str());

    content_ = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content_, kMessageHandler, nullptr);
    g_signal_connect(content_, "script-message-with-reply-received::vdm", G_CALLBACK(on_script_message), this);
    std::string allow = page_origin() + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    WebKitUserScript* script =
        webkit_user_script_new(bridge_script(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(content_, script);
    webkit_user_script_unref(script);
    return ok_status<std::string>();
  }

  void create_window() {
    const WindowConfig& c = main_window_config();
    GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* win = GTK_WINDOW(w);
    gtk_window_set_title(win, c.title.c_str());
    gtk_window_set_default_size(win, c.width, c.height);
    GdkGeometry geo{};
    geo.min_width = c.min_width;
    geo.min_height = c.min_height;
    gtk_window_set_geometry_hints(win, nullptr, &geo, GDK_HINT_MIN_SIZE);
    if (c.center) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
    gtk_window_set_decorated(win, c.decorations);
    gtk_window_set_resizable(win, c.resizable);
    gtk_window_set_deletable(win, c.closable);
    gtk_window_set_keep_above(win, c.always_on_top);
    gtk_window_set_skip_taskbar_hint(win, c.skip_taskbar);
    gtk_window_set_accept_focus(win, c.focus);
    if (icon_) gtk_window_set_icon(win, icon_);

    // The window's colour until the page paints: never white.
    char css[96];
    std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", c.background.r, c.background.g,
                  c.background.b);
    GtkCssProvider* prov = gtk_css_provider_new();
    gtk_css_provider_load_from_data(prov, css, -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(prov),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(prov);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
    webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_, "user-content-manager",
                                         content_, "settings", settings, nullptr));
    g_object_unref(settings);
    GdkRGBA bg{c.background.r / 255.0, c.background.g / 255.0, c.background.b / 255.0, c.background.a / 255.0};
    webkit_web_view_set_background_color(view_, &bg);

    g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                       // A new document has its own subscriptions.
                       if (e == WEBKIT_LOAD_COMMITTED) static_cast<GtkDesktop*>(self)->subscriptions_.clear();
                     }),
                     this);
    g_signal_connect(view_, "web-process-terminated",
                     G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                       webkit_web_view_load_uri(v, page_start_url().c_str());
                     }),
                     nullptr);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                       auto* d = static_cast<GtkDesktop*>(self);
                       if (d->last_press_) gdk_event_free(d->last_press_);
                       d->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
                       return FALSE;
                     }),
                     this);
    gtk_container_add(GTK_CONTAINER(w), GTK_WIDGET(view_));
    gtk_widget_show(GTK_WIDGET(view_));

    g_signal_connect(w, "delete-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                       auto* d = static_cast<GtkDesktop*>(self);
                       WindowEvent ev{WindowEvent::Kind::CloseRequested};
                       if (d->window_handler_) d->window_handler_(ev);
                       return ev.close_vetoed ? TRUE : FALSE;
                     }),
                     this);
    // The only window closed: the application ends.
    g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) { end_process(0); }), nullptr);

    window_ = w;
    window_exists_ = true;
    webkit_web_view_load_uri(view_, page_start_url().c_str());
    if (c.visible) gtk_widget_show(w);
  }

  // ---- the page scheme ---------------------------------------------------
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    std::string uri = webkit_uri_scheme_request_get_uri(req);
    const std::string origin = page_origin() + "/";
    AssetResponse a = uri.compare(0, origin.size(), origin) == 0
                          ? serve_asset(embedded_files(), webkit_uri_scheme_request_get_path(req), self->csp_)
                          : serve_asset({}, "/", self->csp_);
    GBytes* bytes = g_bytes_new(a.body.data(), a.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* resp = webkit_uri_scheme_response_new(stream, static_cast<gint64>(a.body.size()));
    webkit_uri_scheme_response_set_status(resp, a.status, a.reason.c_str());
    webkit_uri_scheme_response_set_content_type(resp, a.content_type.c_str());
    SoupMessageHeaders* h = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [k, v] : a.headers) soup_message_headers_append(h, k.c_str(), v.c_str());
    soup_message_headers_append(h, "Content-Type", a.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(resp, h);  // takes the headers over
    webkit_uri_scheme_request_finish_with_response(req, resp);
    g_object_unref(resp);
    g_object_unref(stream);
  }

  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* a = webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(d));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(a));
    // The page's own files only: anything else in this view would get the
    // command channel. Web addresses go to the browser through open_external.
    std::string origin = page_origin() + "/";
    if (!uri || std::string_view(uri).compare(0, origin.size(), origin) != 0) {
      webkit_policy_decision_ignore(d);
      return TRUE;
    }
    return FALSE;
  }

  // ---- the command channel -----------------------------------------------
  static gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                                    gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    auto pending = std::make_shared<PendingReply>(reply, jsc_value_get_context(value));
    const char* at = self->view_ ? webkit_web_view_get_uri(self->view_) : nullptr;
    std::string origin = page_origin() + "/";
    if (!at || std::string_view(at).compare(0, origin.size(), origin) != 0) {
      pending->complete(fail(std::string("commands are only taken from the launcher's page")));
      return TRUE;
    }
    if (!jsc_value_is_string(value)) {
      pending->complete(fail(malformed_message_text()));
      return TRUE;
    }
    char* text = jsc_value_to_string(value);
    auto msg = decode_page_message(std::string_view(text));
    g_free(text);
    if (!msg) {
      pending->complete(fail(std::move(msg.error())));
      return TRUE;
    }
    std::string cmd = std::move(msg->cmd);
    Json args = std::move(msg->args);
    if (is_framework_command(cmd)) {
      pending->complete(framework_granted(cmd) ? self->framework_command(cmd, args)
                                               : fail(framework_refusal_text(cmd)));
      return TRUE;
    }
    CommandReplyFn fn = [pending](Result<std::string, std::string> r) {
      post_ui([pending, r = std::move(r)] { pending->complete(r); });
    };
    if (!self->hooks_.invoke || !self->hooks_.invoke(self->app_, cmd, args, fn))
      pending->complete(fail(unknown_command_text(cmd)));
    return TRUE;
  }

  static bool framework_granted(const std::string& cmd) { return framework_command_granted(cmd); }

  Result<std::string, std::string> framework_command(const std::string& cmd, const Json& args) {
    if (cmd == "plugin:event|listen" || cmd == "plugin:event|unlisten") {
      auto sub = read_event_subscription(cmd, args);
      if (!sub) return fail(std::move(sub.error()));
      std::string name = std::move(sub->event);
      long long id = sub->id;
      if (cmd == "plugin:event|listen") {
        subscriptions_[name].insert(id);
        return std::to_string(id);
      }
      if (auto it = subscriptions_.find(name); it != subscriptions_.end()) {
        it->second.erase(id);
        if (it->second.empty()) subscriptions_.erase(it);
      }
      return std::string("null");
    }
    if (cmd == "plugin:window|start_dragging") {
      start_dragging();
      return std::string("null");
    }
    if (cmd == "plugin:window|internal_toggle_maximize") {
      if (window_ && main_window_config().maximizable) {
        GtkWindow* w = GTK_WINDOW(window_);
        if (gtk_window_is_maximized(w))
          gtk_window_unmaximize(w);
        else
          gtk_window_maximize(w);
      }
      return std::string("null");
    }
    if (cmd == "plugin:window|is_maximized")
      return std::string(window_ && gtk_window_is_maximized(GTK_WINDOW(window_)) ? "true" : "false");
    if (cmd == "plugin:app|name") return dump(app_identity().product_name);
    if (cmd == "plugin:app|version") return dump(app_identity().version);
    if (cmd == "plugin:app|identifier") return dump(app_identity().identifier);
    return fail(framework_refusal_text(cmd));
  }

  // No GTK event is current inside the message handler: the press that started
  // it is the last one the view saw, and a move only starts while the button
  // is still down (a quick click must not start a move that never ends).
  void start_dragging() {
    if (!window_ || !gtk_widget_get_window(window_)) return;
    GdkDisplay* display = gtk_widget_get_display(window_);
    GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
    if (!pointer) return;
    GdkModifierType mask{};
    gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
    if (!(mask & GDK_BUTTON1_MASK)) return;
    int x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    guint32 time = last_press_ ? gdk_event_get_time(last_press_) : GDK_CURRENT_TIME;
    gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, time);
  }

  // ---- events --------------------------------------------------------------
  void flush_events() {
    std::vector<QueuedEvent> batch;
    {
      std::lock_guard lk(events_mu_);
      batch.swap(events_);
      events_flush_posted_ = false;
    }
    if (!view_) return;
    std::string script;
    for (const auto& e : batch) {
      auto it = subscriptions_.find(e.name);
      if (it == subscriptions_.end() || it->second.empty()) continue;
      std::string ids = "[";
      for (long long id : it->second) ids += (ids.size() > 1 ? "," : "") + std::to_string(id);
      script += "n(" + ids + "]," + e.payload + ");";
    }
    if (script.empty()) return;
    script = "(function(n){" + script + "})(window.__VDM_NATIVE__.__emit);";
    webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  // ---- window operations -----------------------------------------------------
  template <class F>
  void on_window(F f) {
    post_ui([self = shared_from_this(), f] {
      if (self->window_) f(GTK_WINDOW(self->window_));
    });
  }

  static guint32 server_time(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
    GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
    if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
#endif
    return GDK_CURRENT_TIME;
  }

  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* e, gpointer self_ptr) {
    auto* self = static_cast<GtkDesktop*>(self_ptr);
    if (!self->tray_on_icon_) return FALSE;
    TrayIconEvent ev;
    ev.button = e->button == 1   ? TrayIconEvent::Button::Left
                : e->button == 3 ? TrayIconEvent::Button::Right
                                 : TrayIconEvent::Button::Middle;
    if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) {
      ev.kind = TrayIconEvent::Kind::DoubleClick;
      ev.state = TrayIconEvent::State::Down;
    } else {
      ev.kind = TrayIconEvent::Kind::Click;
      ev.state = e->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::Up : TrayIconEvent::State::Down;
    }
    self->tray_on_icon_(ev);
    return FALSE;
  }

  static bool launch_uri(const std::string& uri) {
    GError* err = nullptr;
    bool ok = g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &err);
    g_clear_error(&err);
    return ok;
  }

  AppHandle app_;
  DesktopHooks hooks_;
  std::string csp_;
  GdkPixbuf* icon_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  std::atomic<bool> window_exists_{false};
  std::function<void(WindowEvent&)> window_handler_;
  GdkEvent* last_press_ = nullptr;

  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  bool tray_menu_on_left_ = false;
  std::function<void(const std::string&)> tray_on_menu_;
  std::function<void(const TrayIconEvent&)> tray_on_icon_;

  std::mutex events_mu_;
  std::vector<QueuedEvent> events_;
  bool events_flush_posted_ = false;
  std::map<std::string, std::set<long long>> subscriptions_;  // UI thread only
};

}  // namespace

std::shared_ptr<Desktop> make_gtk_desktop() { return std::make_shared<GtkDesktop>(); }

}  // namespace vdm::shell::gtk
