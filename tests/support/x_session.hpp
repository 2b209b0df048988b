// Helpers for running the real launcher in a virtual X session: a child
// process with its own environment and log, an Xvfb server on a free display,
// X queries through xdotool and xwininfo, and the summed PSS of a process tree.
// Shared by the smoke test and the start-up benchmark.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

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

class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::vector<std::string>& env, const fs::path& log) {
    std::vector<char*> a, e;
    for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
    a.push_back(nullptr);
    for (const auto& s : env) e.push_back(const_cast<char*>(s.c_str()));
    e.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    if (posix_spawn(&pid_, argv[0].c_str(), &fa, nullptr, a.data(), e.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Process() {
    if (pid_ > 0 && !code_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  // The exit code once it ended within `limit`; -1 for a signal; none while running.
  std::optional<int> wait(std::chrono::milliseconds limit) {
    if (code_ || pid_ <= 0) return code_;
    wait_for(
        [&] {
          int st = 0;
          if (waitpid(pid_, &st, WNOHANG) != pid_) return false;
          code_ = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
          return true;
        },
        limit);
    return code_;
  }
  void signal(int sig) { kill(pid_, sig); }

 private:
  pid_t pid_ = -1;
  std::optional<int> code_;
};

inline std::string run_text(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  pclose(p);
  return out;
}

class XServer {
 public:
  XServer() {
    for (int n = 91; n < 160; ++n) {
      if (fs::exists("/tmp/.X" + std::to_string(n) + "-lock")) continue;
      display_ = ":" + std::to_string(n);
      proc_ = std::make_unique<Process>(
          std::vector<std::string>{"/usr/bin/Xvfb", display_, "-screen", "0", "1600x900x24", "-nolisten", "tcp"},
          std::vector<std::string>{"PATH=/usr/bin:/bin"}, "/dev/null");
      std::string sock = "/tmp/.X11-unix/X" + std::to_string(n);
      if (wait_for([&] { return fs::exists(sock) || proc_->wait(0ms).has_value(); }, 5s) &&
          !proc_->wait(0ms).has_value())
        return;
      proc_.reset();
    }
    display_.clear();
  }
  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }
  std::string x(const std::string& cmd) const { return run_text("DISPLAY=" + display_ + " " + cmd + " 2>/dev/null"); }

  // Top-level windows titled `title`, and whether any of them is mapped.
  std::vector<std::string> windows(const std::string& title) const {
    std::vector<std::string> ids;
    std::istringstream in(x("xdotool search --name '^" + title + "$'"));
    for (std::string id; std::getline(in, id);)
      if (!id.empty()) ids.push_back(id);
    return ids;
  }
  bool mapped(const std::string& title) const {
    for (const auto& id : windows(title))
      if (x("xwininfo -id " + id).find("Map State: IsViewable") != std::string::npos) return true;
    return false;
  }

 private:
  std::string display_;
  std::unique_ptr<Process> proc_;
};

// A private home for one launcher run under `root` (home, runtime, config,
// data and cache folders, VDM_USERDATA in root/data) and the environment that
// points the launcher at it, the X server and the CDN.
inline std::vector<std::string> isolated_env(const fs::path& root, const std::string& display,
                                             const std::string& cdn_base) {
  for (auto d : {"home", "run", "config", "share", "cache", "data"}) fs::create_directories(root / d);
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
