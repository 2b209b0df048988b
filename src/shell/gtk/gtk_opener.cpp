// The opener (the default handler of a web address or a folder) and the
// native folder picker.
#include <filesystem>

#include "base/process.hpp"
#include "shell/c_entry.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {
namespace {

using PickDone = std::function<void(std::optional<std::string>)>;

// The handler is a program of the user's, not a helper of the web view: it
// starts in the environment the launcher found.
bool launch_uri(const std::string& uri) {
  GAppLaunchContext* ctx = g_app_launch_context_new();
  for (const FoundEnv& v : env_changed_for_toolkit_helpers()) {
    if (v.value)
      g_app_launch_context_setenv(ctx, v.name.c_str(), v.value->c_str());
    else
      g_app_launch_context_unsetenv(ctx, v.name.c_str());
  }
  GError* err = nullptr;
  bool ok = g_app_info_launch_default_for_uri(uri.c_str(), ctx, &err);
  g_clear_error(&err);
  g_object_unref(ctx);
  return ok;
}

void pick_response(GtkNativeDialog* d, gint response) {
  auto* cb = static_cast<PickDone*>(g_object_get_data(G_OBJECT(d), "vdm-done"));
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
}

void on_pick_response(GtkNativeDialog* d, gint response, gpointer) {
  c_entry("the folder picker's answer", [d, response] { pick_response(d, response); });
}

}  // namespace

bool GtkBackend::open_url(const std::string& url) { return launch_uri(url); }

bool GtkBackend::open_path(const std::string& path) {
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

void GtkBackend::pick_folder(const std::string& title,
                             const std::optional<std::string>& start_folder, PickDone done) {
  GtkFileChooserNative* dlg =
      gtk_file_chooser_native_new(title.c_str(), window_ ? GTK_WINDOW(window_) : nullptr,
                                  GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER, nullptr, nullptr);
  if (start_folder)
    gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start_folder->c_str());
  g_object_set_data_full(G_OBJECT(dlg), "vdm-done", new PickDone(std::move(done)),
                         [](gpointer p) { delete static_cast<PickDone*>(p); });
  g_signal_connect(dlg, "response", G_CALLBACK(on_pick_response), nullptr);
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
