// The tray icon: a GtkStatusIcon with its menu on the right button.
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {

// Stores both callbacks in members and hands `this` to every handler below, which reads them back
// through it. The menu is built first, then the icon: a failing item returns before any icon
// exists.
Status<std::string> GtkBackend::create_tray(const TraySpec& spec,
                                            std::function<void(const std::string&)> on_menu,
                                            std::function<void(const TrayIconEvent&)> on_icon) {
  // GtkStatusIcon and gtk_menu_popup are deprecated in GTK 3, so their warnings are silenced
  // across this whole block.
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  tray_on_menu_ = std::move(on_menu);
  tray_on_icon_ = std::move(on_icon);
  GtkWidget* menu = gtk_menu_new();
  if (!menu) return fail(std::string("cannot create the tray menu"));
  for (const auto& e : spec.menu) {
    GtkWidget* item =
        e.separator ? gtk_separator_menu_item_new() : gtk_menu_item_new_with_label(e.text.c_str());
    if (!item) return fail("cannot create the tray menu item " + e.id);
    if (!e.separator) {
      // The item owns a copy of its id and frees it with g_free when it goes. Because the handler
      // reads the id back from the item, one handler serves every item.
      g_object_set_data_full(G_OBJECT(item), "vdm-id", g_strdup(e.id.c_str()), g_free);
      g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer self) {
                         c_entry("the tray menu's item", [it, self] {
                           auto* d = static_cast<GtkBackend*>(self);
                           std::string id = static_cast<const char*>(
                               g_object_get_data(G_OBJECT(it), "vdm-id"));
                           if (d->tray_on_menu_) d->tray_on_menu_(id);
                         });
                       }),
                       this);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  // The menu has no parent, so sinking its floating reference keeps it alive in tray_menu_ for
  // each later popup.
  tray_menu_ = GTK_WIDGET(g_object_ref_sink(menu));

  // The window icon is used only when the spec asks for it and load_icon found one; otherwise the
  // status icon starts empty.
  tray_ = (spec.use_window_icon && icon_) ? gtk_status_icon_new_from_pixbuf(icon_)
                                          : gtk_status_icon_new();
  if (!tray_) return fail(std::string("cannot create the tray icon"));
  gtk_status_icon_set_name(tray_, spec.id.c_str());
  gtk_status_icon_set_title(tray_, spec.tooltip.c_str());
  gtk_status_icon_set_tooltip_text(tray_, spec.tooltip.c_str());
  // Presses and releases share one handler, so tray_button can report both Down and Up.
  g_signal_connect(tray_, "button-press-event", G_CALLBACK(on_tray_button), this);
  g_signal_connect(tray_, "button-release-event", G_CALLBACK(on_tray_button), this);
  g_signal_connect(tray_, "popup-menu",
                   G_CALLBACK(+[](GtkStatusIcon* icon, guint button, guint time, gpointer self) {
                     c_entry("the tray menu's popup", [=] {
                       auto* d = static_cast<GtkBackend*>(self);
                       gtk_menu_popup(GTK_MENU(d->tray_menu_), nullptr, nullptr,
                                      gtk_status_icon_position_menu, icon, button, time);
                     });
                   }),
                   this);
  gtk_status_icon_set_visible(tray_, TRUE);
  G_GNUC_END_IGNORE_DEPRECATIONS
  return ok_status<std::string>();
}

gboolean GtkBackend::on_tray_button(GtkStatusIcon*, GdkEventButton* e, gpointer self_ptr) {
  c_entry("the tray icon's button", [e, self_ptr] { tray_button(e, self_ptr); });
  // Returning FALSE lets the event go on to the status icon's other handlers.
  return FALSE;
}

void GtkBackend::tray_button(GdkEventButton* e, gpointer self_ptr) {
  auto* self = static_cast<GtkBackend*>(self_ptr);
  if (!self->tray_on_icon_) return;
  TrayIconEvent ev;
  // 1 is Left, 3 is Right, and every other button number, such as 2 or 8, is reported as Middle.
  ev.button = e->button == 1   ? TrayIconEvent::Button::Left
              : e->button == 3 ? TrayIconEvent::Button::Right
                               : TrayIconEvent::Button::Middle;
  // GDK still sends a plain press for each click, so a double click gives Click Down, Click Up,
  // Click Down, DoubleClick Down, Click Up. A triple press is also reported as DoubleClick.
  if (e->type == GDK_2BUTTON_PRESS || e->type == GDK_3BUTTON_PRESS) {
    ev.kind = TrayIconEvent::Kind::DoubleClick;
    ev.state = TrayIconEvent::State::Down;
  } else {
    ev.kind = TrayIconEvent::Kind::Click;
    ev.state =
        e->type == GDK_BUTTON_RELEASE ? TrayIconEvent::State::Up : TrayIconEvent::State::Down;
  }
  self->tray_on_icon_(ev);
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
