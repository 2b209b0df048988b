// The toolkit, its loop, and the window "main" with its web view.
#include <csignal>
#include <cstdio>

#include "base/process.hpp"
#include "shell/app_config.hpp"
#include "shell/assets.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

// Xlib last: its macros (Status, None, Bool...) must not reach our headers.
#include <glib-unix.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#undef Status

namespace vdm {
inline namespace shell {
namespace gtk {
namespace {

// On X11 it asks the server for its current time (one round trip), giving presenting a real
// timestamp; other backends get GDK_CURRENT_TIME.
guint32 server_time(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
#endif
  return GDK_CURRENT_TIME;
}

}  // namespace

// The program and application names are set before gtk_init_check so that the toolkit starts with
// them. Without a display it fails before the icon or the web context is built.
Status<std::string> GtkBackend::init(BackendHost& host) {
  host_ = &host;
  g_set_prgname(app_identity().package_name.c_str());
  g_set_application_name(app_identity().product_name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return fail(std::string("cannot open the display"));
  load_icon();
  return build_web_context();
}

void GtkBackend::run() {
  // These GLib sources run on the main loop, not inside the signal handler, so end_process(0) runs
  // as an ordinary call for TERM, INT and HUP.
  for (int sig : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(
        sig,
        [](gpointer) -> gboolean {
          return c_entry(
              "the end signal's source", []() -> gboolean { end_process(0); }, G_SOURCE_CONTINUE);
        },
        nullptr);
  // Blocks the calling thread until the process ends.
  gtk_main();
}

void GtkBackend::post(std::function<void()> fn) {
  // The function lives on the heap until the destroy notify deletes it. The notify runs whether or
  // not the source ever fired.
  auto* p = new std::function<void()>(std::move(fn));
  // G_PRIORITY_DEFAULT, rather than the idle priority, lets posted calls run among ordinary events
  // instead of after all of them.
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer d) -> gboolean {
        c_entry("a call posted to the UI thread",
                [d] { (*static_cast<std::function<void()>*>(d))(); });
        // One call per post: the source removes itself after running once.
        return G_SOURCE_REMOVE;
      },
      p, [](gpointer d) { delete static_cast<std::function<void()>*>(d); });
}

void GtkBackend::load_icon() {
  const EmbeddedFile* f = find_embedded(embedded_files(), "/assets/icon.png");
  auto bytes = f ? decompress(*f) : std::nullopt;
  if (!bytes) return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  if (gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes->data()), bytes->size(),
                              nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    // The pixbuf belongs to the loader, so an extra reference keeps it in icon_ after the loader
    // is released.
    if (GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader)) icon_ = GDK_PIXBUF(g_object_ref(pb));
  } else {
    // Closed on the failure path too, so the loader is never released while still open.
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
  // A missing or unreadable icon leaves the application without one.
  if (icon_) gtk_window_set_default_icon(icon_);
}

void GtkBackend::create_window() {
  const WindowConfig& c = main_window_config();
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* win = GTK_WINDOW(w);
  gtk_window_set_title(win, c.title.c_str());
  gtk_window_set_default_size(win, c.width, c.height);
  GdkGeometry geo{};
  geo.min_width = c.min_width;
  geo.min_height = c.min_height;
  // The minimum size is passed as a hint to the window manager, which also holds the resize
  // borders' drags to it.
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
  // Each channel prints as two hex digits, for example {16, 32, 48} becomes "#102030". The rule's
  // 37 characters fit the 96-byte buffer.
  std::snprintf(css, sizeof css, "window { background-color: #%02x%02x%02x; }", c.background.r,
                c.background.g, c.background.b);
  GtkCssProvider* prov = gtk_css_provider_new();
  gtk_css_provider_load_from_data(prov, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w), GTK_STYLE_PROVIDER(prov),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  // The style context keeps its own reference to the provider, so the local one can be dropped.
  g_object_unref(prov);

  // The view gets no developer tools, no script-opened windows, no swipe navigation and no
  // hardware acceleration.
  WebKitSettings* settings = webkit_settings_new();
  webkit_settings_set_enable_developer_extras(settings, FALSE);
  webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
  webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
  webkit_settings_set_hardware_acceleration_policy(settings,
                                                   WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  // web_context_ and content_ come from init's build_web_context, so create_window depends on init
  // having succeeded.
  view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                       "user-content-manager", content_, "settings", settings,
                                       nullptr));
  g_object_unref(settings);
  // Channels are scaled from 0..255 to 0..1, so 255 becomes 1.0. Alpha is passed along as well.
  GdkRGBA bg{c.background.r / 255.0, c.background.g / 255.0, c.background.b / 255.0,
             c.background.a / 255.0};
  webkit_web_view_set_background_color(view_, &bg);
  connect_view();
  gtk_widget_show(GTK_WIDGET(view_));
  // Resize borders are added only to a resizable frameless window; otherwise the view goes
  // straight into the window.
  GtkWidget* content = c.resizable && !c.decorations ? with_resize_borders(w, GTK_WIDGET(view_))
                                                     : GTK_WIDGET(view_);
  gtk_container_add(GTK_CONTAINER(w), content);

  g_signal_connect(w, "delete-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer self) -> gboolean {
                     return c_entry(
                         "the window's close request",
                         [self]() -> gboolean {
                           WindowEvent ev{WindowEvent::Kind::CloseRequested};
                           static_cast<GtkBackend*>(self)->host_->on_window_event(ev);
                           // TRUE stops GTK from destroying the window. FALSE lets it go on to the
                           // destroy handler below, which ends the process.
                           return ev.close_vetoed ? TRUE : FALSE;
                         },
                         FALSE);
                   }),
                   this);
  // The only window closed: the application ends.
  g_signal_connect(w, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer) {
                     c_entry("the window's destruction", [] { end_process(0); });
                   }),
                   nullptr);

  // window_ is set only here, so window() calls made before this point do nothing.
  window_ = w;
  keep_tab_in_page();
  // The page starts loading before the window is shown. A config with visible false stays hidden
  // until a Show op.
  webkit_web_view_load_uri(view_, page_start_url().c_str());
  if (c.visible) gtk_widget_show(w);
}

void GtkBackend::connect_view() {
  // Navigation decisions go to on_decide_policy.
  g_signal_connect(view_, "decide-policy", G_CALLBACK(on_decide_policy), this);
  g_signal_connect(view_, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent e, gpointer self) {
                     c_entry("the view's load change", [e, self] {
                       // Only a committed load, meaning a new document, is passed to the host.
                       if (e == WEBKIT_LOAD_COMMITTED)
                         static_cast<GtkBackend*>(self)->host_->on_document_committed();
                     });
                   }),
                   this);
  g_signal_connect(view_, "web-process-terminated",
                   G_CALLBACK(+[](WebKitWebView* v, WebKitWebProcessTerminationReason, gpointer) {
                     c_entry("the web process's end", [v] {
                       // After the web process ends, the same view reloads the start page.
                       webkit_web_view_load_uri(v, page_start_url().c_str());
                     });
                   }),
                   nullptr);
  g_signal_connect(view_, "button-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventButton* e, gpointer self) -> gboolean {
                     c_entry("the view's button press", [e, self] {
                       auto* d = static_cast<GtkBackend*>(self);
                       // Only the latest press is kept: the previous copy is freed before the new
                       // one replaces it. start_dragging uses its time.
                       if (d->last_press_) gdk_event_free(d->last_press_);
                       d->last_press_ = gdk_event_copy(reinterpret_cast<GdkEvent*>(e));
                     });
                     // FALSE passes the press on, so the page still receives it.
                     return FALSE;
                   }),
                   this);
}

void GtkBackend::window(WindowOp op) {
  // Every op is a no-op until create_window has run.
  if (!window_) return;
  GtkWindow* w = GTK_WINDOW(window_);
  switch (op) {
    case WindowOp::Unminimize: gtk_window_deiconify(w); break;
    case WindowOp::Show: show_where_it_was(); break;
    case WindowOp::Focus: gtk_window_present_with_time(w, server_time(w)); break;
    case WindowOp::Minimize: gtk_window_iconify(w); break;
    case WindowOp::Hide: hide_keeping_place(); break;
    case WindowOp::Close: gtk_window_close(w); break;
    case WindowOp::ToggleMaximize:
      if (gtk_window_is_maximized(w))
        gtk_window_unmaximize(w);
      else
        gtk_window_maximize(w);
      break;
    case WindowOp::StartDragging: start_dragging(); break;
  }
}

// GTK places a window it shows again by the configuration's rule (centred)
// whenever that place differs from the one it last asked for, as after a
// resize: the window comes back where the player left it instead.
void GtkBackend::hide_keeping_place() {
  // A place is recorded only while the window is visible and not maximised. Hiding it twice
  // therefore keeps the first place, and a maximised position is never stored.
  if (gtk_widget_get_visible(window_) && !gtk_window_is_maximized(GTK_WINDOW(window_))) {
    int x = 0, y = 0;
    gtk_window_get_position(GTK_WINDOW(window_), &x, &y);
    hidden_at_ = std::pair{x, y};
  }
  gtk_widget_hide(window_);
}

void GtkBackend::show_where_it_was() {
  // It moves only a hidden window that has a recorded place, so showing a window that is already
  // visible never moves it.
  if (!gtk_widget_get_visible(window_) && hidden_at_)
    gtk_window_move(GTK_WINDOW(window_), hidden_at_->first, hidden_at_->second);
  gtk_widget_show(window_);
}

bool GtkBackend::window_maximized() {
  // False before the window exists.
  return window_ && gtk_window_is_maximized(GTK_WINDOW(window_));
}

// No GTK event is current inside the message handler: the press that started
// it is the last one the view saw, and a move only starts while the button
// is still down (a quick click must not start a move that never ends).
void GtkBackend::start_dragging() {
  // An unrealised window has no GdkWindow to query, so nothing starts.
  if (!gtk_widget_get_window(window_)) return;
  GdkDisplay* display = gtk_widget_get_display(window_);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  if (!pointer) return;
  GdkModifierType mask{};
  gdk_window_get_device_position(gtk_widget_get_window(window_), pointer, nullptr, nullptr, &mask);
  if (!(mask & GDK_BUTTON1_MASK)) return;
  int x = 0, y = 0;
  // Screen coordinates of the pointer, which begin_move_drag takes.
  gdk_device_get_position(pointer, nullptr, &x, &y);
  // The time of the view's last press, or GDK_CURRENT_TIME if the view has seen no press yet.
  guint32 time = last_press_ ? gdk_event_get_time(last_press_) : GDK_CURRENT_TIME;
  // Button 1 is fixed here, matching the GDK_BUTTON1_MASK check above.
  gtk_window_begin_move_drag(GTK_WINDOW(window_), 1, x, y, time);
}

void GtkBackend::evaluate_script(const std::string& script) {
  if (!view_) return;
  // The result and any script error are ignored, because every callback argument is null.
  webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                      nullptr, nullptr, nullptr, nullptr, nullptr);
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
