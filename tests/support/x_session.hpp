// Helpers for running the real launcher in a virtual X session: an Xvfb
// server on a free display, programs started with their own environment and
// log, X queries through xdotool and xwininfo, and the summed PSS of a process
// tree. Shared by the smoke test and the start-up benchmark.
#pragma once

#include <sys/stat.h>

#include <cerrno>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/spawn.hpp"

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
  XServer() {
    for (int n = 91; n < 160; ++n) {
      if (display_taken(n)) continue;
      // What a killed server left: its socket would seem to answer at once.
      fs::remove("/tmp/.X" + std::to_string(n) + "-lock");
      fs::remove("/tmp/.X11-unix/X" + std::to_string(n));
      display_ = ":" + std::to_string(n);
      proc_ =
          std::make_unique<Child>(std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen",
                                                           "0", "1600x900x24", "-nolisten", "tcp"},
                                  session_options({"PATH=/usr/bin:/bin"}, "/dev/null"));
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (wait_for([&] { return fs::exists(sock) || proc_->wait_for(0ms).has_value(); }, 5s) &&
          !proc_->wait_for(0ms).has_value())
        return;
      proc_.reset();
    }
    display_.clear();
  }
  bool ok() const { return !display_.empty(); }
  // A lock whose server is gone (one killed, not ended) does not take the
  // display.
  static bool display_taken(int n) {
    std::ifstream lock("/tmp/.X" + std::to_string(n) + "-lock");
    if (!lock) return false;
    long pid = 0;
    lock >> pid;
    return pid <= 0 || ::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH;
  }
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
  bool mapped(const std::string& title) const {
    for (const auto& id : windows(title))
      if (x({"xwininfo", "-id", id}).find("Map State: IsViewable") != std::string::npos)
        return true;
    return false;
  }

 private:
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

// Summed proportional set size in KiB, from /proc/PID/smaps_rollup.
inline long pss_kib(const std::vector<pid_t>& pids) {
  long total = 0;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(f, line);)
      if (line.rfind("Pss:", 0) == 0) total += std::atol(line.c_str() + 4);
  }
  return total;
}

}  // namespace vdm::xsession
