// Cold start and memory of the launcher beside its floor, a bare GTK +
// WebKitGTK program showing a one-line page from a custom scheme, in one run
// on one virtual X server:
//   - start: from exec to the page's first command. The launcher's page asks
//     the core for the content feed beside init, so the feed request
//     reaching the loopback CDN marks it; the floor's page fetches a
//     loopback address from its first script.
//   - cpu: the processor time the process and its web view processes had
//     used when the start mark came (user and system, read right after it).
//     Unlike the start time it hardly moves with the machine's load, so it
//     tells a change in the work done from a change in the waiting.
//   - memory: summed PSS of the process and its web view processes 5 s after
//     start, and the anonymous part of it alone: the libraries' pages are
//     shared with every other WebKit program on the machine, so their share
//     moves with what else runs, while the anonymous pages are the run's own.
//   - idle: the processor time the same processes use per second from then
//     on for 3 s, with nothing but the first view shown: what merely leaving
//     the window open costs.
// Usage: bench_startup [--runs N] [--launcher PATH] [--floor PATH] [--compare PATH]
//                      [--smaps DIR]
// (the paths default to the build folder's veldmoor-launcher and
// vdm_webview_floor; --compare adds another launcher build to the same rounds,
// for a before and after; --smaps keeps each process's /proc/PID/smaps at the
// memory mark in DIR, to see which mappings the difference lies in).
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>

#include "support/cdn_fixture.hpp"
#include "support/test_env.hpp"
#include "support/x_session.hpp"

using namespace vdm::xsession;

namespace {

struct Sample {
  double start_ms = -1;
  double cpu_ms = 0;
  long pss_kib = 0;
  long anon_kib = 0;
  double idle_ms_per_s = 0;
};

// User and system time of the processes, in milliseconds.
double cpu_ms(const std::vector<pid_t>& pids) {
  double ticks = 0;
  for (pid_t pid : pids) {
    std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(f, line)) continue;
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    for (int i = 3; i <= 15 && rest >> field; ++i)
      if (i == 14 || i == 15) ticks += std::atof(field.c_str());  // utime, stime
  }
  return ticks * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

constexpr auto kIdleWindow = 3s;

struct Bench {
  XServer& xs;
  vdm::test::CdnFixture cdn;
  std::mutex mu;
  std::optional<Clock::time_point> hit;

  explicit Bench(XServer& x) : xs(x) {
    auto mark = [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lk(mu);
      if (!hit) hit = Clock::now();
      res.status = 404;
    };
    cdn.handle("/launcher/content.json", mark);
    cdn.handle("/floor", mark);
  }

  fs::path smaps_dir;

  // One file per process, named after the subject, the round and the command.
  void keep_smaps(const std::vector<pid_t>& tree, const std::string& tag) {
    for (pid_t pid : tree) {
      std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
      std::string name;
      std::getline(comm, name);
      // Read as a stream: /proc files report a size of 0, so a copy would be empty.
      std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
      std::ofstream(smaps_dir / (tag + "-" + name + "-" + std::to_string(pid) + ".smaps"))
          << in.rdbuf();
    }
  }

  Sample run(const std::vector<std::string>& argv, const std::string& tag) {
    vdm::test::TempDir tmp;
    std::vector<std::string> env = isolated_env(tmp.path(), xs.display(), cdn.base());
    {
      std::lock_guard lk(mu);
      hit.reset();
    }
    Sample s;
    auto t0 = Clock::now();
    Child p(argv, session_options(env, tmp / "log"));
    bool seen = wait_for(
        [&] {
          std::lock_guard lk(mu);
          return hit.has_value();
        },
        30s);
    if (seen) {
      s.start_ms = std::chrono::duration<double, std::milli>(*hit - t0).count();
      s.cpu_ms = cpu_ms(process_tree(p.pid()));
    }
    std::this_thread::sleep_until(t0 + 5s);
    auto tree = process_tree(p.pid());
    s.pss_kib = pss_kib(tree);
    s.anon_kib = pss_kib(tree, "Pss_Anon:");
    if (!smaps_dir.empty()) keep_smaps(tree, tag);
    const double before = cpu_ms(tree);
    std::this_thread::sleep_until(t0 + 5s + kIdleWindow);
    s.idle_ms_per_s = (cpu_ms(tree) - before) /
                      std::chrono::duration<double>(kIdleWindow).count();
    p.signal(SIGTERM);
    if (!p.wait_for(5s)) p.signal(SIGKILL);
    // Let the web view's helpers go before the next run.
    std::this_thread::sleep_for(300ms);
    return s;
  }
};

}  // namespace

int main(int argc, char** argv) {
  int runs = 5;
  fs::path exe_dir = fs::read_symlink("/proc/self/exe").parent_path().parent_path();
  std::string launcher = (exe_dir / "veldmoor-launcher").string();
  std::string floor = (exe_dir / "vdm_webview_floor").string();
  std::string compare;
  fs::path smaps;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--runs")) runs = std::max(1, std::atoi(argv[i + 1]));
    if (!std::strcmp(argv[i], "--launcher")) launcher = argv[i + 1];
    if (!std::strcmp(argv[i], "--floor")) floor = argv[i + 1];
    if (!std::strcmp(argv[i], "--compare")) compare = argv[i + 1];
    if (!std::strcmp(argv[i], "--smaps")) smaps = argv[i + 1];
  }
  XServer xs;
  if (!xs.ok()) {
    std::fprintf(stderr, "no virtual X server\n");
    return 1;
  }
  Bench b(xs);
  if (!smaps.empty()) {
    fs::create_directories(smaps);
    b.smaps_dir = smaps;
  }
  struct Subject {
    const char* name;
    const char* tag;
    std::vector<std::string> argv;
    std::vector<Sample> samples{};
  };
  std::string url = b.cdn.base() + "/floor";
  std::vector<Subject> subjects{
      {"launcher", "launcher", {launcher}},
      {"floor (WebKit defaults)", "floor", {floor, url}},
      {"floor (compositing off)", "floor-nocomp", {floor, url, "--no-compositing"}},
  };
  if (!compare.empty()) subjects.push_back({"launcher (compared)", "compared", {compare}});
  for (int r = 0; r < runs; ++r) {
    for (auto& s : subjects) {  // interleaved, so drift hits all alike
      Sample x = b.run(s.argv, std::string(s.tag) + "-" + std::to_string(r + 1));
      s.samples.push_back(x);
      std::printf(
          "run %d %-26s start %7.0f ms  cpu %6.0f ms  pss %6.1f MiB  anon %6.1f MiB  idle %5.0f "
          "ms/s\n",
          r + 1, s.name, x.start_ms, x.cpu_ms, x.pss_kib / 1024.0, x.anon_kib / 1024.0,
          x.idle_ms_per_s);
      std::fflush(stdout);
    }
  }
  std::printf("\nmedians over %d runs\n", runs);
  struct Medians {
    double start, cpu, pss, anon, idle;
  };
  auto medians = [](const Subject& s) {
    auto of = [&](auto field) {
      std::vector<double> v;
      for (const Sample& x : s.samples) v.push_back(field(x));
      return median(v);
    };
    return Medians{of([](const Sample& x) { return x.start_ms; }),
                   of([](const Sample& x) { return x.cpu_ms; }),
                   of([](const Sample& x) { return x.pss_kib / 1024.0; }),
                   of([](const Sample& x) { return x.anon_kib / 1024.0; }),
                   of([](const Sample& x) { return x.idle_ms_per_s; })};
  };
  const Medians l = medians(subjects[0]);
  auto ratio = [](double a, double b) { return b > 0 ? a / b : 0.0; };
  for (const auto& s : subjects) {
    const Medians m = medians(s);
    std::printf(
        "%-26s start %7.0f ms  cpu %6.0f ms  pss %6.1f MiB  anon %6.1f MiB  idle %5.0f ms/s   "
        "launcher/this: start %.2fx  cpu %.2fx  pss %.2fx  anon %.2fx\n",
        s.name, m.start, m.cpu, m.pss, m.anon, m.idle, ratio(l.start, m.start), ratio(l.cpu, m.cpu),
        ratio(l.pss, m.pss), ratio(l.anon, m.anon));
  }
  return 0;
}
