// The frameless window's resize borders: thin input boxes laid over the web
// view's edges and corners. Each shows its edge's resize cursor, and a press
// hands the drag to the window manager, which holds the window to its size
// hints (the minimum size). They step aside while the window is maximised or
// full screen, where there is no edge to drag.
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {
namespace {

// Logical pixels; a corner box is larger than an edge so that it can be hit.
constexpr int kEdge = 5;
constexpr int kCorner = 12;

struct Border {
  GdkWindowEdge edge;
  const char* cursor;
  GtkAlign halign, valign;
};

// Corners last: they lie over the ends of the edges.
constexpr Border kBorders[] = {
    {GDK_WINDOW_EDGE_NORTH, "n-resize", GTK_ALIGN_FILL, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH, "s-resize", GTK_ALIGN_FILL, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_WEST, "w-resize", GTK_ALIGN_START, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_EAST, "e-resize", GTK_ALIGN_END, GTK_ALIGN_FILL},
    {GDK_WINDOW_EDGE_NORTH_WEST, "nw-resize", GTK_ALIGN_START, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_NORTH_EAST, "ne-resize", GTK_ALIGN_END, GTK_ALIGN_START},
    {GDK_WINDOW_EDGE_SOUTH_WEST, "sw-resize", GTK_ALIGN_START, GTK_ALIGN_END},
    {GDK_WINDOW_EDGE_SOUTH_EAST, "se-resize", GTK_ALIGN_END, GTK_ALIGN_END},
};

void on_realize(GtkWidget* box, gpointer border) {
  c_entry("a resize border's realize", [box, border] {
    GdkDisplay* display = gtk_widget_get_display(box);
    GdkCursor* cursor =
        gdk_cursor_new_from_name(display, static_cast<const Border*>(border)->cursor);
    gdk_window_set_cursor(gtk_widget_get_window(box), cursor);
    if (cursor) g_object_unref(cursor);
  });
}

gboolean on_press(GtkWidget* box, GdkEventButton* e, gpointer border) {
  return c_entry(
      "a resize border's press",
      [=]() -> gboolean {
        if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
        GtkWindow* win = GTK_WINDOW(gtk_widget_get_toplevel(box));
        gtk_window_begin_resize_drag(win, static_cast<const Border*>(border)->edge,
                                     static_cast<gint>(e->button), static_cast<gint>(e->x_root),
                                     static_cast<gint>(e->y_root), e->time);
        return TRUE;
      },
      FALSE);
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState* e, gpointer overlay) {
  c_entry("the window's state change", [e, overlay] {
    constexpr auto kNoEdges = GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN;
    bool show = !(e->new_window_state & kNoEdges);
    GList* children = gtk_container_get_children(GTK_CONTAINER(overlay));
    for (GList* c = children; c; c = c->next)
      if (g_object_get_data(G_OBJECT(c->data), "vdm-resize-border"))
        gtk_widget_set_visible(GTK_WIDGET(c->data), show);
    g_list_free(children);
  });
  return FALSE;
}

}  // namespace

GtkWidget* with_resize_borders(GtkWidget* window, GtkWidget* content) {
  GtkWidget* overlay = gtk_overlay_new();
  gtk_container_add(GTK_CONTAINER(overlay), content);
  for (const Border& b : kBorders) {
    GtkWidget* box = gtk_event_box_new();
    bool corner = b.halign != GTK_ALIGN_FILL && b.valign != GTK_ALIGN_FILL;
    gtk_widget_set_size_request(box, b.halign == GTK_ALIGN_FILL ? -1 : corner ? kCorner : kEdge,
                                b.valign == GTK_ALIGN_FILL ? -1 : corner ? kCorner : kEdge);
    gtk_widget_set_halign(box, b.halign);
    gtk_widget_set_valign(box, b.valign);
    gtk_widget_add_events(box, GDK_BUTTON_PRESS_MASK);
    g_object_set_data(G_OBJECT(box), "vdm-resize-border", const_cast<Border*>(&b));
    g_signal_connect(box, "realize", G_CALLBACK(on_realize), const_cast<Border*>(&b));
    g_signal_connect(box, "button-press-event", G_CALLBACK(on_press), const_cast<Border*>(&b));
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), box);
    gtk_widget_show(box);
  }
  g_signal_connect(window, "window-state-event", G_CALLBACK(on_window_state), overlay);
  gtk_widget_show(overlay);
  return overlay;
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
