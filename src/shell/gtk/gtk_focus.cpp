// Tab inside the page: past the page's last control (or before its first)
// the focus goes round to its other end, as it does in a browser window.
//
// WebKit hands the focus back to the toolkit at either end of the page's Tab
// order; the window is the web view's only focusable widget, so GTK clears
// its focus and gives it straight back to the view, with no element of the
// document focused: one invisible Tab stop on the view itself. The window
// keeps the focus in the view instead and sends the view one more Tab (the
// same direction): WebKit, with no element focused, takes the first (or
// last) control of its own Tab order.
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {
namespace {

// A Tab (or Shift+Tab) press and release, as the keyboard would send them.
void send_tab(GtkWidget* view, bool backward) {
  GdkWindow* gw = gtk_widget_get_window(view);
  if (!gw) return;
  GdkDisplay* display = gdk_window_get_display(gw);
  GdkSeat* seat = gdk_display_get_default_seat(display);
  GdkDevice* keyboard = seat ? gdk_seat_get_keyboard(seat) : nullptr;
  GdkKeymapKey* keys = nullptr;
  gint n = 0;
  guint16 code = 0;
  if (gdk_keymap_get_entries_for_keyval(gdk_keymap_get_for_display(display), GDK_KEY_Tab, &keys,
                                        &n) &&
      n > 0)
    code = static_cast<guint16>(keys[0].keycode);
  g_free(keys);
  for (GdkEventType type : {GDK_KEY_PRESS, GDK_KEY_RELEASE}) {
    GdkEvent* ev = gdk_event_new(type);
    ev->key.window = GDK_WINDOW(g_object_ref(gw));
    ev->key.send_event = TRUE;  // tells it from a real key (on_window_key)
    ev->key.time = GDK_CURRENT_TIME;
    ev->key.state = backward ? GDK_SHIFT_MASK : 0;
    ev->key.keyval = backward ? GDK_KEY_ISO_Left_Tab : GDK_KEY_Tab;
    ev->key.hardware_keycode = code;
    ev->key.string = g_strdup("");
    if (keyboard) gdk_event_set_device(ev, keyboard);
    gtk_widget_event(view, ev);
    gdk_event_free(ev);
  }
}

}  // namespace

void GtkBackend::keep_tab_in_page() {
  // A real key press starts afresh: the Tab sent after it may go round once.
  g_signal_connect(window_, "key-press-event",
                   G_CALLBACK(+[](GtkWidget*, GdkEventKey* e, gpointer self) -> gboolean {
                     c_entry("the window's key press", [e, self] {
                       if (!e->send_event) static_cast<GtkBackend*>(self)->tab_wrap_sent_ = false;
                     });
                     return FALSE;
                   }),
                   this);
  // "focus" runs before the window's own handler, which would clear the
  // focus; WebKit's hand-back and the Tab binding it lets through both come
  // here for one key press, and both keep the focus where it is.
  g_signal_connect(window_, "focus",
                   G_CALLBACK(+[](GtkWidget*, GtkDirectionType dir, gpointer self) -> gboolean {
                     return c_entry(
                         "the window's focus move",
                         [dir, self]() -> gboolean {
                           return static_cast<GtkBackend*>(self)->wrap_tab(dir);
                         },
                         FALSE);
                   }),
                   this);
}

gboolean GtkBackend::wrap_tab(GtkDirectionType dir) {
  if (dir != GTK_DIR_TAB_FORWARD && dir != GTK_DIR_TAB_BACKWARD) return FALSE;
  if (!view_ || !gtk_widget_has_focus(GTK_WIDGET(view_))) return FALSE;
  // Once per key press: a page with nothing to focus hands the sent Tab back
  // too, and then the focus simply stays on the view.
  if (!tab_wrap_pending_ && !tab_wrap_sent_) {
    tab_wrap_pending_ = true;
    tab_wrap_backward_ = dir == GTK_DIR_TAB_BACKWARD;
    g_idle_add(
        +[](gpointer self) -> gboolean {
          c_entry("the page's Tab wrap", [self] {
            auto* b = static_cast<GtkBackend*>(self);
            b->tab_wrap_pending_ = false;
            b->tab_wrap_sent_ = true;
            if (b->view_) send_tab(GTK_WIDGET(b->view_), b->tab_wrap_backward_);
          });
          return G_SOURCE_REMOVE;
        },
        this);
  }
  return TRUE;
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
