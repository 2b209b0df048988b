// The page's layout in the window that ships: the real GTK back end (window,
// web view, scheme, bridge) under Xvfb with openbox, with the engine replaced
// by canned answers. Every view, in the three languages, at the minimum, the
// default and a full-HD window size, is measured from inside the page (probe.js) and
// photographed from the X server; drop-downs are also checked on the
// screenshot for a light native box; each of the page's files is loaded once.
// The home is also drawn with many worlds (the world panel stays clear of the
// cards, every quick button in the window). Then keys pressed through the X
// server: the install dialog holds the focus and gives it back, every
// control shows its focus ring, the hexagon play button's read off the
// picture, and Tab and Shift+Tab go round the page with no stop outside it.
// Fails on any fault; the screenshots stay in the output folder.
//
//     vdm_page_layout OUT_DIR        exit 0 passed, 1 faults, 77 no desktop tools
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "shell/app_config.hpp"
#include "shell/bridge_script.hpp"
#include "shell/desktop_core.hpp"
#include "shell/gtk/gtk_backend.hpp"
#include "support/x_session.hpp"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using namespace std::chrono_literals;

std::string read_text(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// The engine's side of the page, as canned answers; the probe's reports are
// queued for the driver.
class FakeCore {
 public:
  FakeCore() : feed_(Json::parse(read_text(VDM_LAYOUT_DIR "/feed.json"))) {
    settings_ = {{"installDir", "/home/ana/.local/share/VeldmoorGame"},
                 {"language", "pt"},
                 {"onPlay", "minimize"},
                 {"closeToTray", true},
                 {"autoUpdate", true},
                 {"concurrency", 4},
                 {"startWithWindows", false},
                 {"lastSeenUpdate", nullptr}};
  }

  bool answer(std::string_view cmd, const Json& args, const vdm::CommandReplyFn& reply) {
    Json out = nullptr;
    if (cmd == "init") {
      out = {{"game", {{"status", "ready"}, {"localVersion", "2.4.1"}, {"offline", false}}},
             {"running", false},
             {"self", {{"status", "idle"}, {"version", "1.0.2"}}},
             {"settings", settings_},
             {"version", "1.0.2"}};
    } else if (cmd == "content_get") {
      out = {{"content", feed_}, {"source", "cdn"}, {"base", "https://cdn.veldmoor.test/launcher"}};
    } else if (cmd == "status_get") {
      out = {{"players", 1234},
             {"worlds", Json::array({{{"id", "emberfall"}, {"name", "Emberfall"}, {"tag", "PVP"}, {"online", true}, {"ping", 31}, {"players", 1000}},
                                     {{"id", "ashgrove"}, {"name", "Ashgrove"}, {"tag", "PVE"}, {"online", false}, {"ping", nullptr}, {"players", nullptr}}})}};
      notify([&] { booted_ = true; });
    } else if (cmd == "settings_set") {
      if (args.contains("patch") && args["patch"].is_object())
        for (const auto& [k, v] : args["patch"].items()) settings_[k] = v;
      out = settings_;
    } else if (cmd == "layout_report") {
      notify([&] { reports_.push_back(args); });
    } else if (cmd == "forged") {
      notify([&] { forged_ = true; });
    }
    reply(out.dump());
    return true;
  }

  bool wait_booted() {
    std::unique_lock l(m_);
    return cv_.wait_for(l, 60s, [&] { return booted_; });
  }

  bool forged_call_taken() {
    std::lock_guard l(m_);
    return forged_;
  }

  std::optional<Json> next_report(std::chrono::seconds limit) {
    std::unique_lock l(m_);
    if (!cv_.wait_for(l, limit, [&] { return !reports_.empty(); })) return std::nullopt;
    Json r = reports_.front();
    reports_.pop_front();
    return r;
  }

 private:
  template <class F>
  void notify(F f) {
    {
      std::lock_guard l(m_);
      f();
    }
    cv_.notify_all();
  }

  Json feed_;
  Json settings_;  // the UI thread only
  std::mutex m_;
  std::condition_variable cv_;
  bool booted_ = false;
  bool forged_ = false;
  std::deque<Json> reports_;
};

struct Scene {
  std::string name, view;
  Json game;
  bool dialog = false, article = false;
  int worlds = -1;  // the number of worlds the status lists; -1: the core's reply
};

std::vector<Scene> scenes() {
  Json progress = {{"done", 734003200}, {"total", 1468006400}, {"speed", 5452595}, {"eta", 134}, {"files", 212}, {"filesDone", 87}};
  return {
      {"home", "home", {{"status", "ready"}, {"localVersion", "2.4.1"}}},
      {"home-updating", "home", {{"status", "updating"}, {"progress", progress}}},
      {"home-error", "home", {{"status", "error"}, {"error", {{"code", "offline"}, {"message", ""}}}}},
      {"install-dialog", "home", {{"status", "needs-install"}, {"download", {{"bytes", 1610612736}}}}, true},
      {"news", "news", {{"status", "ready"}, {"localVersion", "2.4.1"}}},
      {"article", "news", {{"status", "ready"}, {"localVersion", "2.4.1"}}, false, true},
      {"updates", "updates", {{"status", "ready"}, {"localVersion", "2.4.1"}}},
      {"calendar", "calendar", {{"status", "ready"}, {"localVersion", "2.4.1"}}},
      {"settings", "settings", {{"status", "ready"}, {"localVersion", "2.4.1"}}},
      {"home-8-worlds", "home", {{"status", "ready"}, {"localVersion", "2.4.1"}}, false, false, 8},
      {"home-14-worlds", "home", {{"status", "ready"}, {"localVersion", "2.4.1"}}, false, false, 14},
      {"home-30-worlds", "home", {{"status", "error"}, {"error", {{"code", "read-only"}, {"message", "Read-only file system"}}}}, false, false, 30},
  };
}

// How often the web view started loading each address; connected before the
// page's first load, counted on the UI thread.
class LoadCounter {
 public:
  void watch(GtkWidget* w) {
    if (WEBKIT_IS_WEB_VIEW(w)) {
      g_signal_connect(w, "resource-load-started",
                       G_CALLBACK(+[](WebKitWebView*, WebKitWebResource* r, WebKitURIRequest*, gpointer self) {
                         auto* c = static_cast<LoadCounter*>(self);
                         std::lock_guard l(c->m_);
                         ++c->loads_[webkit_web_resource_get_uri(r)];
                       }),
                       this);
      return;
    }
    if (!GTK_IS_CONTAINER(w)) return;
    GList* children = gtk_container_get_children(GTK_CONTAINER(w));
    for (GList* c = children; c; c = c->next) watch(GTK_WIDGET(c->data));
    g_list_free(children);
  }
  void watch_all() {
    GList* tops = gtk_window_list_toplevels();
    for (GList* t = tops; t; t = t->next) watch(GTK_WIDGET(t->data));
    g_list_free(tops);
  }
  std::map<std::string, int> loads() {
    std::lock_guard l(m_);
    return loads_;
  }

 private:
  std::mutex m_;
  std::map<std::string, int> loads_;
};

// The launcher's window as the X server shows it. Taken on the UI thread
// right after the toolkit's next paint, so the picture holds what the page
// last drew (the page reports once its frame is out; the paint that shows
// it may still be queued then).
class WindowPicture {
 public:
  explicit WindowPicture(std::shared_ptr<vdm::Backend> backend) : backend_(std::move(backend)) {}

  // A new reference, or null when no window was there or no paint came.
  GdkPixbuf* take() {
    auto shot = std::make_shared<Shot>();
    backend_->post([shot] { shot->start(); });
    std::unique_lock l(shot->m);
    if (!shot->cv.wait_for(l, 30s, [&] { return shot->done; })) return nullptr;  // a hang bound only
    return std::exchange(shot->picture, nullptr);
  }

 private:
  struct Shot : std::enable_shared_from_this<Shot> {
    std::mutex m;
    std::condition_variable cv;
    bool done = false;
    GdkPixbuf* picture = nullptr;
    GtkWidget* window = nullptr;
    gulong handler = 0;

    void start() {
      GList* tops = gtk_window_list_toplevels();
      for (GList* t = tops; t; t = t->next)
        if (gtk_widget_get_mapped(GTK_WIDGET(t->data)) && gtk_window_get_window_type(GTK_WINDOW(t->data)) == GTK_WINDOW_TOPLEVEL)
          window = GTK_WIDGET(t->data);
      g_list_free(tops);
      GdkFrameClock* clock = window ? gtk_widget_get_frame_clock(window) : nullptr;
      if (!clock) return finish(nullptr);
      // The handler holds the shot until it is let go.
      handler = g_signal_connect_data(
          clock, "after-paint", G_CALLBACK(+[](GdkFrameClock* c, gpointer data) {
            auto& self = *static_cast<std::shared_ptr<Shot>*>(data);
            gulong id = self->handler;
            self->painted();
            g_signal_handler_disconnect(c, id);  // may free `data`: nothing after this
          }),
          new std::shared_ptr<Shot>(shared_from_this()),
          +[](gpointer data, GClosure*) { delete static_cast<std::shared_ptr<Shot>*>(data); }, GConnectFlags(0));
      gtk_widget_queue_draw(window);
    }

    // After the toolkit has drawn the window.
    void painted() {
      GdkWindow* w = gtk_widget_get_window(window);
      gdk_display_sync(gtk_widget_get_display(window));  // every drawing request has reached the server
      finish(gdk_pixbuf_get_from_window(w, 0, 0, gdk_window_get_width(w), gdk_window_get_height(w)));
    }

    void finish(GdkPixbuf* p) {
      {
        std::lock_guard l(m);
        picture = p;
        done = true;
      }
      cv.notify_all();
    }
  };

  std::shared_ptr<vdm::Backend> backend_;
};

// The mean brightness (Rec. 709 luma, 0 to 1) of a part of a picture.
double mean_luma(GdkPixbuf* p, int x, int y, int w, int h) {
  int pw = gdk_pixbuf_get_width(p), ph = gdk_pixbuf_get_height(p);
  int x0 = std::max(0, x), y0 = std::max(0, y), x1 = std::min(pw, x + w), y1 = std::min(ph, y + h);
  if (x1 <= x0 || y1 <= y0) return -1;
  int stride = gdk_pixbuf_get_rowstride(p), step = gdk_pixbuf_get_n_channels(p);
  const guchar* px = gdk_pixbuf_read_pixels(p);
  double sum = 0;
  for (int r = y0; r < y1; ++r)
    for (int c = x0; c < x1; ++c) {
      const guchar* q = px + r * stride + c * step;
      sum += 0.2126 * q[0] + 0.7152 * q[1] + 0.0722 * q[2];
    }
  return sum / (255.0 * (x1 - x0) * (y1 - y0));
}

class Driver {
 public:
  Driver(const vdm::xsession::XServer& xs, fs::path out, std::shared_ptr<vdm::Backend> backend, FakeCore& core,
         LoadCounter& loads)
      : xs_(xs), out_(std::move(out)), backend_(std::move(backend)), core_(core), loads_(loads),
        picture_(backend_), probe_(read_text(VDM_LAYOUT_DIR "/probe.js")) {}

  int run() {
    if (!core_.wait_booted()) return fault_out("the page never asked for the world status");
    // Each of the page's files is loaded once: a script the preload scanner
    // fetched is the one the parser runs.
    auto loads = loads_.loads();
    if (!loads.count(vdm::page_origin() + "/app.js")) faults_.push_back("the web view's loads were not seen");
    const std::string calls = vdm::page_origin() + std::string(vdm::kCallPath);
    for (const auto& [uri, n] : loads)
      if (n > 1 && !uri.starts_with(calls)) faults_.push_back(uri + " loaded " + std::to_string(n) + " times");
    check_forged_calls();
    for (const auto& id : xs_.windows("Veldmoor"))
      if (xs_.x({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) window_ = id;
    if (window_.empty()) return fault_out("no mapped launcher window");
    int n = 0;
    for (auto [w, h] : {std::pair{1100, 640}, std::pair{1280, 720}, std::pair{1920, 1080}}) {
      xs_.x({"xdotool", "windowsize", "--sync", window_, std::to_string(w), std::to_string(h)});
      for (const char* lang : {"pt", "en", "es"})
        for (const auto& sc : scenes()) measure(++n, sc, lang, w, h);
    }
    open_list();
    keyboard(++n);
    std::ofstream report(out_ / "faults.txt");
    for (const auto& f : faults_) report << f << "\n";
    std::cout << n << " scenes measured, " << faults_.size() << " faults; screenshots in " << out_ << "\n";
    for (const auto& f : faults_) std::cout << "  " << f << "\n";
    return faults_.empty() ? 0 : 1;
  }

 private:
  int fault_out(const std::string& why) {
    std::cout << "FAILED: " << why << "\n";
    return 1;
  }

  // Only the bridge's own requests are calls: the call address asked for by
  // a script without the bridge's token, or by an image, is refused, and the
  // core never hears it.
  void check_forged_calls() {
    const std::string script = R"JS((async function () {
  var url = ')JS" + vdm::page_origin() + std::string(vdm::kCallPath) + R"JS(?' +
      encodeURIComponent(JSON.stringify({ cmd: 'forged', args: {} }));
  var seen = [];
  for (var h of [{}, { ')JS" + std::string(vdm::kCallHeader) + R"JS(': 'not-the-token' }]) {
    try { var r = await fetch(url, { headers: h, cache: 'no-store' }); seen.push(r.status); }
    catch (e) { seen.push('failed'); }
  }
  await new Promise(function (done) { var i = new Image(); i.onload = i.onerror = done; i.src = url + '&img'; });
  window.__VDM_NATIVE__.invoke('layout_report', { id: 0, seen: seen, faults: [], selects: [] });
})();)JS";
    backend_->post([b = backend_, script] { b->evaluate_script(script); });
    auto r = core_.next_report(60s);
    if (!r || (*r)["id"] != 0) return faults_.push_back("forged calls: no report from the page");
    if ((*r)["seen"] != Json::array({500, 500})) faults_.push_back("forged calls answered " + (*r)["seen"].dump());
    if (core_.forged_call_taken()) faults_.push_back("a forged call reached the core");
  }

  void measure(int n, const Scene& sc, const std::string& lang, int w, int h) {
    std::string name = sc.name + "-" + lang + "-" + std::to_string(w) + "x" + std::to_string(h);
    Json arg = {{"id", n}, {"view", sc.view}, {"lang", lang}, {"game", sc.game}, {"dialog", sc.dialog},
                {"article", sc.article}, {"width", w}, {"height", h}};
    if (sc.worlds >= 0) arg["worlds"] = sc.worlds;
    std::string script = probe_ + "\nwindow.__layoutProbe(" + arg.dump() + ");";
    backend_->post([b = backend_, script] { b->evaluate_script(script); });
    auto r = core_.next_report(60s);
    if (!r || (*r)["id"] != n) {
      faults_.push_back(name + ": no report from the page");
      return;
    }
    char file[16];
    std::snprintf(file, sizeof file, "%03d-", n);
    fs::path png = out_ / (file + name + ".png");
    for (const auto& f : (*r)["faults"]) faults_.push_back(name + ": " + f.get<std::string>());
    last_selects_ = (*r)["selects"];
    GdkPixbuf* shot = picture_.take();
    if (!shot) {
      faults_.push_back(name + ": no picture of the window");
      return;
    }
    for (const auto& s : (*r)["selects"]) check_dark(name, shot, s);
    // The fastest compression: the pictures are for people to look at, and
    // encoding them at the default level took longer than the scenes.
    GError* err = nullptr;
    if (!gdk_pixbuf_save(shot, png.c_str(), "png", &err, "compression", "1", nullptr)) {
      faults_.push_back(name + ": the screenshot was not saved: " + (err ? err->message : "?"));
      g_clear_error(&err);
    }
    g_object_unref(shot);
  }

  // The last scene's first drop-down opened, for people to look at its list
  // (the toolkit draws it in a window of its own).
  void open_list() {
    if (last_selects_.empty()) return;
    const Json& s = last_selects_.front();
    int x = s["x"].get<int>() + s["w"].get<int>() / 2, y = s["y"].get<int>() + s["h"].get<int>() / 2;
    fs::path before = out_ / "open-list-before.png", after = out_ / "open-list.png";
    auto pixels = [&](const fs::path& png) { return xs_.x({"identify", "-format", "%#", png.string()}); };
    xs_.x({"import", "-silent", "-window", "root", before.string()});
    xs_.x({"xdotool", "mousemove", "--window", window_, std::to_string(x), std::to_string(y), "click", "1"});
    bool opened = vdm::xsession::wait_for([&] {
      xs_.x({"import", "-silent", "-window", "root", after.string()});
      return pixels(after) != pixels(before);
    }, 10s);
    if (!opened) faults_.push_back("the drop-down's list did not open");
    xs_.x({"xdotool", "key", "Escape"});
    fs::remove(before);
  }

  // Keys go to whatever holds the X input focus: the window must hold it, and
  // the window manager's activation, first.
  bool focus_window() {
    xs_.x({"xdotool", "windowactivate", "--sync", window_});
    return vdm::xsession::wait_for(
        [&] {
          return xs_.x({"xdotool", "getactivewindow"}) == window_ + "\n" &&
                 xs_.x({"xdotool", "getwindowfocus"}) == window_ + "\n";
        },
        20s);
  }

  // Presses a key and reads where the focus went (probe.js, __keyReport).
  std::optional<Json> press(int id, const std::string& key) {
    xs_.x({"xdotool", "key", "--clearmodifiers", key});
    backend_->post([b = backend_, id] { b->evaluate_script("window.__keyReport(" + std::to_string(id) + ");"); });
    auto r = core_.next_report(60s);
    if (!r || (*r)["id"] != id) return std::nullopt;
    return r;
  }

  // The install dialog by keyboard, then the focus ring of every control of
  // the home, at the smallest window in English.
  void keyboard(int id) {
    xs_.x({"xdotool", "windowsize", "--sync", window_, "1100", "640"});
    Json sc = {{"id", id}, {"view", "home"}, {"lang", "en"}, {"dialog", false}, {"article", false},
               {"game", {{"status", "needs-install"}, {"download", {{"bytes", 1610612736}}}}},
               {"width", 1100}, {"height", 640}};
    std::string script = probe_ + "\nwindow.__keyScene(" + sc.dump() + ");";
    backend_->post([b = backend_, script] { b->evaluate_script(script); });
    auto ready = core_.next_report(60s);
    if (!ready || (*ready)["id"] != id) return faults_.push_back("keyboard: no report from the page");
    if (!focus_window()) return faults_.push_back("keyboard: the window never held the keyboard focus");
    auto fault = [&](const std::string& step, const Json& r, const std::string& why) {
      faults_.push_back("keyboard, " + step + ": " + why + " (focus on " + r.value("focus", std::string("?")) + ")");
    };
    int k = id * 100;
    auto opened = press(++k, "Return");
    if (!opened || !(*opened)["dialog"].get<bool>() || !(*opened)["inDialog"].get<bool>())
      return faults_.push_back("keyboard: Enter on the play button left the focus outside the install dialog");
    for (const char* key : {"Tab", "Tab", "Tab", "Tab", "shift+Tab", "shift+Tab", "shift+Tab", "shift+Tab"}) {
      auto r = press(++k, key);
      if (!r) return faults_.push_back(std::string("keyboard: no report after ") + key);
      if (!(*r)["inDialog"].get<bool>()) fault(key, *r, "the focus left the open dialog");
      else if (!(*r)["ring"].get<bool>()) fault(key, *r, "no focus ring");
    }
    auto closed = press(++k, "Escape");
    if (!closed) return faults_.push_back("keyboard: no report after Escape");
    if ((*closed)["dialog"].get<bool>()) fault("Escape", *closed, "the dialog stayed open");
    if ((*closed)["focus"].get<std::string>().find("play-btn") == std::string::npos)
      fault("Escape", *closed, "the focus did not go back to the play button");
    else
      check_play_ring(*closed);
    // Every control of the home, in Tab order, shows its ring, and Tab goes
    // round inside the page: past its last control straight to its first,
    // with no stop on the window around it, until the play button again;
    // Shift+Tab goes round the other way, the same number of steps.
    const std::string start = (*closed)["focus"].get<std::string>();
    for (const char* key : {"Tab", "shift+Tab"}) {
      int steps = 0;
      bool round = false;
      while (!round && steps < 60) {
        auto r = press(++k, key);
        ++steps;
        if (!r) return faults_.push_back(std::string("keyboard: no report after ") + key);
        if (!(*r)["moved"].get<bool>())
          return fault(std::string(key) + " on the home", *r, "the focus did not move");
        if ((*r)["focus"] == "BODY")
          fault(std::string(key) + " on the home", *r, "a Tab stop outside the page's controls");
        else if (!(*r)["ring"].get<bool>())
          fault(std::string(key) + " on the home", *r, "no focus ring");
        round = (*r)["focus"] == start;
      }
      if (!round)
        faults_.push_back(std::string("keyboard: ") + key + " never came round to the play button");
    }
  }

  // The play button's ring is its frame drawn light and wider: a band 2 to
  // 4 px inside its top edge is the orange face without it, near white with
  // it (its least channel, blue, tells the two apart).
  void check_play_ring(const Json& r) {
    GdkPixbuf* shot = picture_.take();
    if (!shot) return faults_.push_back("keyboard: no picture of the focused play button");
    const Json& b = r["rect"];
    int x = b["x"].get<int>() + 40, y = b["y"].get<int>() + 2, w = b["w"].get<int>() - 80;
    int pw = gdk_pixbuf_get_width(shot), ph = gdk_pixbuf_get_height(shot);
    int stride = gdk_pixbuf_get_rowstride(shot), step = gdk_pixbuf_get_n_channels(shot);
    const guchar* px = gdk_pixbuf_read_pixels(shot);
    double sum = 0;
    int count = 0;
    for (int row = y; row < y + 2 && row < ph; ++row)
      for (int col = std::max(0, x); col < x + w && col < pw; ++col) {
        const guchar* q = px + row * stride + col * step;
        sum += std::min({q[0], q[1], q[2]}) / 255.0;
        ++count;
      }
    gdk_pixbuf_save(shot, (out_ / "focused-play-button.png").c_str(), "png", nullptr, "compression", "1", nullptr);
    g_object_unref(shot);
    if (count == 0 || sum / count < 0.75)
      faults_.push_back("keyboard: the focused play button shows no ring on the screen (least channel " +
                        std::to_string(count ? sum / count : -1) + ")");
  }

  // A drop-down drawn by the toolkit shows as a light box on the screenshot.
  void check_dark(const std::string& name, GdkPixbuf* shot, const Json& s) {
    double v = mean_luma(shot, s["x"].get<int>(), s["y"].get<int>(), s["w"].get<int>(), s["h"].get<int>());
    if (v < 0 || v > 0.35)
      faults_.push_back(name + ": light drop-down on the dark page (" + s["what"].get<std::string>() + ", mean " +
                        std::to_string(v) + ")");
  }

  const vdm::xsession::XServer& xs_;
  fs::path out_;
  std::shared_ptr<vdm::Backend> backend_;
  FakeCore& core_;
  LoadCounter& loads_;
  WindowPicture picture_;
  std::string probe_;
  std::string window_;
  std::vector<std::string> faults_;
  Json last_selects_ = Json::array();
};

bool have(const char* tool) { return access((std::string("/usr/bin/") + tool).c_str(), X_OK) == 0; }

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: vdm_page_layout OUT_DIR\n";
    return 2;
  }
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop", "import", "identify"})
    if (!have(tool)) {
      std::cout << "skipped: no " << tool << "\n";
      return 77;
    }
  fs::path out = argv[1];
  fs::remove_all(out);
  fs::create_directories(out);

  auto xs_owned = std::make_unique<vdm::xsession::XServer>("1920x1080x24");
  auto& xs = *xs_owned;
  if (!xs.ok()) {
    std::cout << "skipped: no virtual X server\n";
    return 77;
  }
  // A private home, so the web view's data stays out of the user's.
  char tmpl[] = "/tmp/vdm-layout-XXXXXX";
  fs::path root = mkdtemp(tmpl);
  auto env = vdm::xsession::isolated_env(root, xs.display(), "http://127.0.0.1:9");
  auto wm = xs.start_window_manager(env, out / "openbox.log");
  if (!wm) {
    std::cout << "FAILED: the window manager did not start (see " << (out / "openbox.log").string() << ")\n";
    return 1;
  }
  for (const auto& kv : env) {
    auto eq = kv.find('=');
    setenv(kv.substr(0, eq).c_str(), kv.substr(eq + 1).c_str(), 1);
  }

  auto backend = std::make_shared<vdm::gtk::GtkBackend>();
  auto desktop = std::make_shared<vdm::DesktopCore>(backend);
  auto app = std::make_shared<vdm::App>();
  FakeCore core;
  LoadCounter loads;
  Driver driver(xs, out, backend, core, loads);
  vdm::DesktopHooks hooks;
  hooks.setup = [&](const vdm::AppHandle&) {
    loads.watch_all();  // the window exists; its page starts loading once the loop runs
    backend->window(vdm::WindowOp::Show);
    std::thread([&] {
      int code = driver.run();
      // Ended on the UI thread, so the toolkit never sees its display go.
      backend->post([&, code] {
        wm.reset();
        xs_owned.reset();
        fs::remove_all(root);
        std::cout.flush();
        _exit(code);  // the GTK loop has no end of its own
      });
    }).detach();
    return vdm::ok_status<std::string>();
  };
  hooks.invoke = [&](const vdm::AppHandle&, std::string_view cmd, const Json& args, vdm::CommandReplyFn reply) {
    return core.answer(cmd, args, reply);
  };
  if (auto r = desktop->build(app, std::move(hooks)); !r) {
    std::cout << "FAILED: " << r.error() << "\n";
    return 1;
  }
  return desktop->run();
}
