// The start-up's network work with thirty world names that never resolve,
// beside the same work with every name answered, each in a process of its
// own, interleaved round by round:
//   - the work: what a start-up asks at once — the world status of a feed of
//     thirty worlds (pings and the status page), the content feed, the game
//     check's version file and manifest, the launcher's release document —
//     and, once the status reply is in, a second game check (the issue seen
//     was a check refused while world lookups still held every thread);
//   - the names: each process has private network and mount namespaces with
//     a hosts file naming the CDN (and, when healthy, the thirty worlds) and
//     a name server on 127.0.0.1 that never answers (glibc's defaults, two
//     tries of 5 s), so in the stuck run every world name waits on it;
//   - the figures: per process, the wall time from fork to exit, its
//     processor time (user + system) and its peak resident size (wait4), and
//     from inside it the milliseconds until each request ended and its
//     threads at the end.
// Usage: bench_stuck_names [--runs N]   (as root, or where user namespaces are allowed)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "net/http_client.hpp"
#include "services/world_status.hpp"
#include "support/cdn_fixture.hpp"
#include "support/isolation.hpp"
#include "support/tcp_listener.hpp"
#include "support/test_env.hpp"

namespace {

using namespace vdm;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

constexpr int kWorlds = 30;
const char* const kCdnName = "cdn.veldmoor.test";

std::string world_name(int i) { return "w" + std::to_string(i) + ".veldmoor.test"; }

int threads_now() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  return -1;
}

// The names this process sees: the hosts file and the silent name server.
std::optional<std::string> enter_names(const vdm::test::TempDir& dir, bool healthy) {
  std::string hosts = "127.0.0.1 localhost " + std::string(kCdnName) + "\n";
  if (healthy)
    for (int i = 0; i < kWorlds; ++i) hosts += "127.0.0.1 " + world_name(i) + "\n";
  vdm::test::write_file(dir / "hosts", hosts);
  vdm::test::write_file(dir / "resolv.conf",
                        "nameserver 127.0.0.1\noptions timeout:5 attempts:2\n");
  vdm::test::write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  return vdm::test::enter_private_network({{dir / "hosts", "/etc/hosts"},
                                           {dir / "resolv.conf", "/etc/resolv.conf"},
                                           {dir / "nsswitch.conf", "/etc/nsswitch.conf"}});
}

// One GET of `purpose`; true when it gave a 2xx answer.
bool fetch(HttpClient& http, const std::string& url, LookupPurpose purpose,
           std::chrono::milliseconds timeout) {
  HttpRequest req{url};
  req.lookup_for = purpose;
  req.timeout = timeout;
  auto r = http.get(req);
  return r && r->head.status >= 200 && r->head.status <= 299;
}

// The child: one start-up's requests, its figures on one line of stdout.
int child(bool healthy) {
  const auto t0 = Clock::now();
  vdm::test::TempDir dir;
  if (auto refused = enter_names(dir, healthy)) {
    std::fprintf(stderr, "private namespaces refused: %s\n", refused->c_str());
    return 2;
  }
  vdm::test::SilentResolver name_server;
  if (name_server.error()) {
    std::fprintf(stderr, "%s\n", name_server.error()->c_str());
    return 2;
  }
  vdm::test::CdnFixture cdn;
  vdm::test::TcpListener game(64);
  const std::string base = "http://" + std::string(kCdnName) + ":" + std::to_string(cdn.port());
  cdn.put("/client/latest.json", R"({"version":"1.0.0"})");
  cdn.put("/client/manifest.json", std::string(256 * 1024, 'm'));
  cdn.put("/launcher/content.json", R"({"format":1})");
  cdn.put("/launcher/latest.json", R"({"version":"0.0.1"})");
  cdn.put("/p", "<span class=\"sv-name\"><small>M</small>w0</span>");
  json worlds = json::array();
  for (int i = 0; i < kWorlds; ++i)
    worlds.push_back({{"id", i},
                      {"name", "w" + std::to_string(i)},
                      {"host", world_name(i)},
                      {"port", game.port()}});
  std::mutex feed_mu;
  json feed = {{"servers", {{"onlineUrl", base + "/p"}, {"worlds", worlds}}}};

  // Two clients, as the start-up makes them, and the self-update's own.
  auto shared = HttpClient::create().value();
  auto engine = HttpClient::create().value();
  auto self = HttpClient::create().value();
  auto ms_since = [&] {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  };
  struct Mark {
    double ms = -1;
    bool ok = false;
  };
  Mark status, content, check, release, later_check;
  long online = 0;  // worlds that answered the ping
  auto game_check = [&](Mark& m) {
    m.ok = fetch(*engine, base + "/client/latest.json", LookupPurpose::game_files, 30s) &&
           fetch(*engine, base + "/client/manifest.json", LookupPurpose::game_files, 30s);
    m.ms = ms_since();
  };
  std::thread status_thread([&] {
    auto reply = block_on(fetch_status(LastContent{feed_mu, feed}, shared));
    online = std::count_if(reply.worlds.begin(), reply.worlds.end(),
                           [](const WorldStatus& w) { return w.online; });
    status.ms = ms_since();
    game_check(later_check);
  });
  std::thread feed_thread([&] {
    content.ok = fetch(*shared, base + "/launcher/content.json", LookupPurpose::content_feed, 8s);
    content.ms = ms_since();
  });
  std::thread check_thread([&] { game_check(check); });
  std::thread self_thread([&] {
    release.ok = fetch(*self, base + "/launcher/latest.json", LookupPurpose::self_update, 8s);
    release.ms = ms_since();
  });
  for (auto* t : {&status_thread, &feed_thread, &check_thread, &self_thread}) t->join();
  std::printf(
      "check %.1f feed %.1f release %.1f status %.1f later_check %.1f online %ld "
      "threads %d failed %d\n",
      check.ms, content.ms, release.ms, status.ms, later_check.ms, online, threads_now(),
      !check.ok + !content.ok + !release.ok + !later_check.ok);
  std::fflush(stdout);
  _exit(0);  // lookups still held by the name server end with the process
}

struct Sample {
  double wall_ms = 0, cpu_ms = 0;
  long rss_kib = 0;
  std::map<std::string, double> marks;  // the child's line: name → ms (or count)
};

std::optional<Sample> run_child(const std::string& self, bool healthy) {
  int out[2];
  if (pipe(out) != 0) return std::nullopt;
  const auto started = Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(self.c_str(), self.c_str(), "--child", healthy ? "healthy" : "stuck", nullptr);
    _exit(127);
  }
  close(out[1]);
  std::string text;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) text.append(buf, n);
  close(out[0]);
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Sample s;
  s.wall_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
  auto ms = [](const timeval& tv) { return tv.tv_sec * 1000.0 + tv.tv_usec / 1000.0; };
  s.cpu_ms = ms(ru.ru_utime) + ms(ru.ru_stime);
  s.rss_kib = ru.ru_maxrss;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  std::istringstream in(text);
  std::string name;
  double value = 0;
  while (in >> name >> value) s.marks[name] = value;
  if (!s.marks.count("failed")) return std::nullopt;
  return s;
}

std::string load_average() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return one + " " + five + " " + fifteen;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::strcmp(argv[1], "--child") == 0)
    return child(std::strcmp(argv[2], "healthy") == 0);
  int runs = 5;
  if (argc == 3 && std::strcmp(argv[1], "--runs") == 0) runs = std::max(1, std::atoi(argv[2]));
  const std::string self = std::filesystem::read_symlink("/proc/self/exe");
  const std::string load_before = load_average();
  std::map<bool, std::vector<Sample>> samples;
  for (int r = 0; r < runs; ++r)
    for (bool healthy : {true, false}) {
      auto s = run_child(self, healthy);
      if (!s) {
        std::fprintf(stderr, "a %s run failed\n", healthy ? "healthy" : "stuck");
        return 1;
      }
      samples[healthy].push_back(*s);
    }
  std::printf(
      "%d rounds, medians (request columns: ms from the child's start); load average "
      "before: %s, after: %s\n",
      runs, load_before.c_str(), load_average().c_str());
  std::printf("%-8s %8s %7s %8s | %7s %7s %7s %7s %11s %6s %7s %6s\n", "names", "wall_ms", "cpu_ms",
              "rss_KiB", "check", "feed", "release", "status", "later_check", "online", "threads",
              "failed");
  for (bool healthy : {true, false}) {
    const auto& v = samples[healthy];
    auto pick = [&](auto f) {
      std::vector<double> xs;
      for (const auto& s : v) xs.push_back(f(s));
      return median(xs);
    };
    auto mark = [&](const char* name) {
      return pick([&](const Sample& s) { return s.marks.count(name) ? s.marks.at(name) : -1; });
    };
    double failed = 0;  // requests other than the status that failed, over all rounds
    for (const auto& s : v) failed += s.marks.at("failed");
    std::printf("%-8s %8.0f %7.0f %8.0f | %7.1f %7.1f %7.1f %7.1f %11.1f %6.0f %7.0f %6.0f\n",
                healthy ? "healthy" : "stuck", pick([](const Sample& s) { return s.wall_ms; }),
                pick([](const Sample& s) { return s.cpu_ms; }),
                pick([](const Sample& s) { return double(s.rss_kib); }), mark("check"),
                mark("feed"), mark("release"), mark("status"), mark("later_check"), mark("online"),
                mark("threads"), failed);
  }
  return 0;
}
