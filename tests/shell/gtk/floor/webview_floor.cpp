// The benchmark floor: a bare GTK + WebKitGTK program showing a one-line page
// from a custom scheme. Its page reports its first script run by fetching the
// address given on the command line, as the launcher's page reaches the
// loopback CDN right after its first command.
//   vdm_webview_floor URL [--no-compositing]
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <string>

static std::string g_page;

static void serve(WebKitURISchemeRequest* req, gpointer) {
  GBytes* b = g_bytes_new(g_page.data(), g_page.size());
  GInputStream* s = g_memory_input_stream_new_from_bytes(b);
  g_bytes_unref(b);
  webkit_uri_scheme_request_finish(req, s, static_cast<gint64>(g_page.size()), "text/html");
  g_object_unref(s);
}

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  bool no_compositing = argc > 2 && std::string(argv[2]) == "--no-compositing";
  g_page = "<!doctype html><p>floor</p><script>fetch('" + std::string(argv[1]) +
           "',{mode:'no-cors'})</script>";
  gtk_init(&argc, &argv);
  WebKitWebContext* ctx = webkit_web_context_new();
  webkit_web_context_register_uri_scheme(ctx, "floor", serve, nullptr, nullptr);
  WebKitSettings* settings = webkit_settings_new();
  if (no_compositing)
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  GtkWidget* view = GTK_WIDGET(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", ctx, "settings", settings, nullptr));
  GtkWidget* win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 720);
  gtk_container_add(GTK_CONTAINER(win), view);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "floor://page/index.html");
  gtk_widget_show_all(win);
  gtk_main();
  return 0;
}
