// Helpers for running the real launcher in a virtual X session: an Xvfb
// server on a free display, programs started with their own environment and
// log, a window manager, X queries through xdotool and xwininfo, and the
// summed PSS of a process tree. Shared by the desktop tests and the start-up
// benchmark.
#pragma once

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "formats/settings.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

namespace vdm::xsession {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline bool wait_for(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  auto until = Clock::now() + limit;
  while (Clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

using test::Child;

// How a program of the session runs: with exactly `env`, nothing on standard
// input, standard output and error appended to `log`.
inline test::SpawnOptions session_options(const std::vector<std::string>& env,
                                          const fs::path& log) {
  return {.env = env, .out = log, .err_to_out = true, .no_input = true};
}

class XServer {
 public:
  // `screen`: Xvfb's WIDTHxHEIGHTxDEPTH, large enough for every window the
  // session's test sizes.
  explicit XServer(const std::string& screen = "1600x900x24") {
    for (int n = 91; n < 160; ++n) {
      if (!display_free(n)) continue;
      display_ = ":" + std::to_string(n);
      proc_ =
          // -noreset: by default the server resets when its last client
          // leaves, and refuses connections meanwhile, so the first program
          // started after the readiness probe below could find no display.
          std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen",
                                                           "0", screen, "-nolisten", "tcp",
                                                           "-noreset"},
                                  session_options({"PATH=/usr/bin:/bin"}, "/dev/null"));
      // Up once the display's lock is ours and it answers a client (a socket
      // may be one a killed server left behind).
      auto ended = [&] { return proc_->wait_for(0ms).has_value(); };
      if (wait_for(
              [&] {
                return ended() || (lock_owner(n) == proc_->pid() &&
                                   x({"xwininfo", "-root"}).find("Width:") != std::string::npos);
              },
              10s) &&
          !ended())
        return;
      proc_.reset();
    }
    display_.clear();
  }
  // Ended so that it removes its lock and socket (a killed one leaves them).
  ~XServer() {
    if (!proc_) return;
    proc_->signal(SIGTERM);
    proc_->wait_for(5s);
  }
  XServer(const XServer&) = delete;
  XServer& operator=(const XServer&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  // What an X client (argv) run on this display prints.
  std::string x(const std::vector<std::string>& argv) const {
    return test::output_of(argv, {.env = {"PATH=/usr/bin:/bin", "DISPLAY=" + display_}});
  }

  // Top-level windows titled `title`, and whether any of them is mapped.
  std::vector<std::string> windows(const std::string& title) const {
    std::vector<std::string> ids;
    std::istringstream in(x({"xdotool", "search", "--name", "^" + title + "$"}));
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  bool mapped(const std::string& title) const { return !mapped_window(title).empty(); }
  // The first mapped window titled `title`; empty when none is.
  std::string mapped_window(const std::string& title) const {
    for (const auto& id : windows(title))
      if (x({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos) return id;
    return {};
  }

  // Where window `id` is on the screen and its size; all zero when unknown.
  struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
    bool operator==(const Geometry&) const = default;
  };
  Geometry geometry(const std::string& id) const {
    Geometry g;
    std::istringstream in(x({"xwininfo", "-id", id}));
    for (std::string line; std::getline(in, line);) {
      auto field = [&](const char* name, int& out) {
        if (auto at = line.find(name); at != std::string::npos)
          out = std::atoi(line.c_str() + at + std::strlen(name));
      };
      field("Absolute upper-left X:", g.x);
      field("Absolute upper-left Y:", g.y);
      field("Width:", g.width);
      field("Height:", g.height);
    }
    return g;
  }

  // Openbox on this display, running in `env`, once it has taken over as the
  // window manager; none when it could not start.
  std::unique_ptr<Child> start_window_manager(const std::vector<std::string>& env,
                                              const fs::path& log) const {
    auto wm = std::make_unique<Child>(std::vector<std::string>{"openbox", "--sm-disable"},
                                      session_options(env, log));
    bool up = wait_for(
        [&] {
          return x({"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id #") !=
                     std::string::npos ||
                 wm->wait_for(0ms).has_value();
        },
        20s);
    if (!up || wm->wait_for(0ms).has_value()) return nullptr;
    return wm;
  }

 private:
  // The process that holds display n's lock; 0 when none does.
  static pid_t lock_owner(int n) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    pid_t pid = 0;
    lock >> pid;
    return pid;
  }
  // Free unless a live server holds it: a stale lock is removed by the next
  // server on that display.
  static bool display_free(int n) {
    pid_t pid = lock_owner(n);
    return pid <= 0 || (kill(pid, 0) != 0 && errno == ESRCH);
  }

  std::string display_;
  std::unique_ptr<Child> proc_;
};

// A private home for one launcher run under `root` (home, runtime, config,
// data and cache folders, VDM_USERDATA in root/data) and the environment that
// points the launcher at it, the X server and the CDN.
inline std::vector<std::string> isolated_env(const fs::path& root, const std::string& display,
                                             const std::string& cdn_base) {
  for (auto d : {"home", "run", "config", "share", "cache", "data"})
    fs::create_directories(root / d);
  chmod((root / "run").c_str(), 0700);
  return {"PATH=/usr/bin:/bin",
          "DISPLAY=" + display,
          "HOME=" + (root / "home").string(),
          "XDG_RUNTIME_DIR=" + (root / "run").string(),
          "XDG_CONFIG_HOME=" + (root / "config").string(),
          "XDG_DATA_HOME=" + (root / "share").string(),
          "XDG_CACHE_HOME=" + (root / "cache").string(),
          "VDM_USERDATA=" + (root / "data").string(),
          "VDM_CDN=" + cdn_base,
          "LANG=C.UTF-8",
          "NO_AT_BRIDGE=1",
          "GDK_BACKEND=x11"};
}

// The same with a game folder, root/game, named in the launcher's settings.
inline std::vector<std::string> launcher_env(const fs::path& root, const std::string& display,
                                             const std::string& cdn_base) {
  auto env = isolated_env(root, display, cdn_base);
  fs::create_directories(root / "game");
  Settings s = default_settings();
  s.installDir = (root / "game").string();
  test::write_file(root / "data" / "settings.json", settings_file_text(s));
  return env;
}

// The process and every descendant (the web view's helper processes).
inline std::vector<pid_t> process_tree(pid_t root) {
  std::vector<std::pair<pid_t, pid_t>> all;  // pid, parent
  for (const auto& e : fs::directory_iterator("/proc")) {
    pid_t pid = static_cast<pid_t>(std::atoi(e.path().filename().c_str()));
    if (pid <= 0) continue;
    std::ifstream f(e.path() / "stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    auto close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state;
    pid_t ppid;
    rest >> state >> ppid;
    all.emplace_back(pid, ppid);
  }
  std::vector<pid_t> tree{root};
  for (size_t i = 0; i < tree.size(); ++i)
    for (const auto& [pid, ppid] : all)
      if (ppid == tree[i]) tree.push_back(pid);
  return tree;
}

// Summed proportional set size in KiB, from /proc/PID/smaps_rollup; `field`
// picks a part of it ("Pss_Anon:").
inline long pss_kib(const std::vector<pid_t>& pids, const std::string& field = "Pss:") {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);)
      if (line.rfind(field, 0) == 0) total += std::atol(line.c_str() + field.size());
  }
  return total;
}

}  // namespace vdm::xsession
