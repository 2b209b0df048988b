// The GTK 3 + WebKitGTK 4.1 back end of the desktop core: the window "main"
// with its web view (gtk_window.cpp), the page's scheme, navigation policy and
// command channel (gtk_page.cpp), the tray icon (gtk_tray.cpp), the opener and
// folder picker (gtk_opener.cpp), the resize borders (gtk_resize.cpp), Tab
// going round inside the page (gtk_focus.cpp).
// Everything but post, open_url and open_path runs on the GTK thread.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "shell/backend.hpp"

// GTK last: no toolkit macro may reach our headers.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace vdm {
inline namespace shell {
namespace gtk {

// gtk_resize.cpp: `content` under edge and corner boxes that start a resize
// drag of the frameless `window`; the widget to put in the window.
GtkWidget* with_resize_borders(GtkWidget* window, GtkWidget* content);

class GtkBackend final : public Backend {
 public:
  Status<std::string> init(BackendHost& host) override;
  void run() override;
  void post(std::function<void()> fn) override;
  void create_window() override;
  void window(WindowOp op) override;
  bool window_maximized() override;
  void evaluate_script(const std::string& script) override;
  Status<std::string> create_tray(const TraySpec& spec,
                                  std::function<void(const std::string& id)> on_menu,
                                  std::function<void(const TrayIconEvent&)> on_icon) override;
  bool open_url(const std::string& url) override;
  bool open_path(const std::string& path) override;
  void pick_folder(const std::string& title, const std::optional<std::string>& start_folder,
                   std::function<void(std::optional<std::string>)> done) override;

 private:
  // gtk_window.cpp
  void load_icon();
  void connect_view();
  void start_dragging();
  void hide_keeping_place();
  void show_where_it_was();
  // gtk_focus.cpp
  void keep_tab_in_page();
  gboolean wrap_tab(GtkDirectionType dir);
  // gtk_page.cpp
  Status<std::string> build_web_context();
  static void on_scheme_request(WebKitURISchemeRequest* req, gpointer self);
  static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* d,
                                   WebKitPolicyDecisionType type, gpointer);
  void on_page_call(WebKitURISchemeRequest* req);
  // gtk_tray.cpp
  static gboolean on_tray_button(GtkStatusIcon*, GdkEventButton* e, gpointer self);
  static void tray_button(GdkEventButton* e, gpointer self);

  BackendHost* host_ = nullptr;
  std::string csp_;
  std::string call_token_;  // what the bridge names on each call
  GdkPixbuf* icon_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  WebKitUserContentManager* content_ = nullptr;
  WebKitWebView* view_ = nullptr;
  GtkWidget* window_ = nullptr;
  GdkEvent* last_press_ = nullptr;  // the view's last button press
  std::optional<std::pair<int, int>> hidden_at_;  // where the window was when last hidden
  bool tab_wrap_pending_ = false;   // a Tab round the page's end is on its way
  bool tab_wrap_sent_ = false;      // and was sent since the last real key press
  bool tab_wrap_backward_ = false;  // its direction (Shift+Tab)

  GtkStatusIcon* tray_ = nullptr;
  GtkWidget* tray_menu_ = nullptr;
  std::function<void(const std::string&)> tray_on_menu_;
  std::function<void(const TrayIconEvent&)> tray_on_icon_;
};

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
