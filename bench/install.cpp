// Clean install of a synthetic release from a loopback CDN, side by side with
// the plain tools (curl --parallel --parallel-max 8 fetching the same objects,
// then sha256sum over them), run by run in turn; wall time and peak RSS of
// both, measured by /usr/bin/time; the no-change check against a stat walk
// (find -printf) on the installed folder; and the bytes fetched again after a
// kill halfway.
//
//   bench_install --engine build/tools/vdm-update [--check build/tools/vdm-check]
//                 [--mib 1024 --files 2000 | --small 20000] [--runs 3] [--kill 1] [--nginx 0]
//                 [--work DIR] [--per-folder 500] [--order given|shuffled]   (small files)
//                 [--compare OTHER/vdm-update] [--busy N]
//
// --compare runs a second engine (the code before a change) in every round
// beside the first and the peer; --busy keeps N processes spinning on the
// processors while the rounds run, a machine busy with other work.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/cdn_server.hpp"
#include "support/content.hpp"
#include "support/release_builder.hpp"
#include "support/spawn.hpp"

namespace fs = std::filesystem;
namespace tooling = vdm::tooling;
using clock_type = std::chrono::steady_clock;

namespace {

using vdm::test::Child;

struct Run {
  int code = -1;
  double seconds = 0;   // wall time, by this process's clock
  double cpu = 0;       // user + system, from /usr/bin/time
  long max_rss_kib = 0;  // from /usr/bin/time (%M)
};

// Runs `argv` under /usr/bin/time, its output thrown away.
Run timed(const std::vector<std::string>& argv, const fs::path& work) {
  const fs::path report = work / "time.txt";
  std::vector<std::string> full = {"/usr/bin/time", "-f", "%M %U %S", "-o", report.string()};
  full.insert(full.end(), argv.begin(), argv.end());
  Run r;
  auto t0 = clock_type::now();
  Child c(full, {.out = "/dev/null"});
  if (!c.started()) std::cerr << c.error() << "\n";
  r.code = c.wait();
  r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  std::ifstream f(report);
  std::string line, last;
  while (std::getline(f, line))
    if (!line.empty()) last = line;  // a failed command adds a line before the figures
  std::istringstream in(last);
  double user = 0, sys = 0;
  in >> r.max_rss_kib >> user >> sys;
  r.cpu = user + sys;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Bytes the killed run left usable on disk: partial objects, and files
// already in place.
std::uint64_t held_on_disk(const fs::path& dir, const tooling::Release& rel) {
  std::uint64_t n = 0;
  std::error_code ec;
  for (const auto& f : rel.files) {
    auto size = fs::file_size(dir / f.p, ec);
    if (!ec && size == f.s) {
      n += f.c;
      continue;
    }
    auto part = fs::file_size(dir / ".vdmlauncher" / "parts" / vdm::remote_file_path(f), ec);
    if (!ec) n += std::min<std::uint64_t>(part, f.c);
  }
  return n;
}

std::uint64_t sent(tooling::CdnServer& cdn, const tooling::Release& rel) {
  std::uint64_t n = 0;
  std::set<std::string> seen;
  for (const auto& f : rel.files) {
    std::string p = "/client/" + tooling::object_path(vdm::remote_file_path(f));
    if (seen.insert(p).second) n += cdn.bytes_sent(p);
  }
  return n;
}

// Small files, 256 to 2,048 bytes, in folders of about 500; none compressed
// (a small object gains little from Brotli).
// `shuffled`: listed in a random order (as a publisher's order by size or
// hash would), which interleaves the folders.
std::vector<tooling::ReleaseFile> small_files(std::size_t n, std::size_t per_folder,
                                              bool shuffled) {
  std::vector<tooling::ReleaseFile> files;
  files.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    const auto seed = static_cast<unsigned>(i);
    std::size_t size = 256 + (i * 2654435761u) % (2048 - 256 + 1);
    files.push_back({"data/" + std::to_string(i / per_folder) + "/f" + std::to_string(i) + ".bin",
                     vdm::test::content(size, seed, vdm::test::Spread::nibbles)});
  }
  if (shuffled) std::shuffle(files.begin() + 1, files.end(), std::mt19937(35));  // exe first
  return files;
}

// A few large files and many small ones summing to `mib`, every third stored
// Brotli-compressed (content that Brotli shrinks to about half, so decoding
// costs something).
std::vector<tooling::ReleaseFile> mixed_files(std::uint64_t mib, std::size_t n) {
  const std::uint64_t total = mib << 20;
  double weight_sum = 0;
  std::vector<double> w(n);
  for (std::size_t i = 0; i < n; ++i) weight_sum += w[i] = std::pow(1.0 / (1 + i % 400), 1.3);
  std::vector<tooling::ReleaseFile> files;
  for (std::size_t i = 0; i < n; ++i) {
    const auto seed = static_cast<unsigned>(i);
    auto size = static_cast<std::uint64_t>(total * w[i] / weight_sum);
    files.push_back({"data/" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".bin",
                     vdm::test::content(size, seed, vdm::test::Spread::nibbles), i % 3 == 0});
  }
  return files;
}

// A loopback port nobody listens on at the moment.
int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

void write_bytes(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// nginx serving the release from files on loopback, for releases of many
// small files, where the test server's per-request work would be what is
// measured. One process, no log, keep-alive without a request limit.
struct Nginx {
  std::optional<Child> child;
  std::string base;

  bool start(const tooling::Release& rel, const fs::path& work) {
    const fs::path www = work / "www";
    write_bytes(www / "client" / "latest.json", rel.latest_text);
    write_bytes(www / "client" / rel.manifest_name, rel.manifest_text);
    for (const auto& [name, bytes] : rel.objects)
      write_bytes(www / "client" / tooling::object_path(name), bytes);
    const int port = free_port();
    const std::string w = work.string();
    std::ofstream(work / "nginx.conf")
        << "daemon off; master_process off; pid " << w << "/nginx.pid;\n"
        << "error_log " << w << "/nginx-error.log;\n"
        << "events { worker_connections 1024; }\n"
        << "http { access_log off; sendfile on; tcp_nodelay on; keepalive_requests 100000000;\n"
        << "  keepalive_timeout 120s; default_type application/octet-stream;\n"
        << "  client_body_temp_path " << w << "/nginx-tmp; proxy_temp_path " << w << "/nginx-tmp;\n"
        << "  fastcgi_temp_path " << w << "/nginx-tmp; uwsgi_temp_path " << w << "/nginx-tmp;\n"
        << "  scgi_temp_path " << w << "/nginx-tmp;\n"
        << "  server { listen 127.0.0.1:" << port << "; root " << www.string() << "; } }\n";
    child.emplace(std::vector<std::string>{"nginx", "-p", w, "-c", (work / "nginx.conf").string()},
                  vdm::test::SpawnOptions{.out = "/dev/null", .err_to_out = true});
    if (!child->started()) return false;
    base = "http://127.0.0.1:" + std::to_string(port);
    // Up once it answers the version file.
    for (int i = 0; i < 500; ++i) {
      if (vdm::test::output_of({"curl", "-s", "-o", "/dev/null", "-w", "%{http_code}",
                                base + "/client/latest.json"}) == "200")
        return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
};

// Processes that spin on the processors for as long as they live, so the
// rounds run on a machine that has other work; each also ends by itself
// after `limit` seconds, should the bench die first.
struct Busy {
  std::vector<pid_t> pids;
  Busy(int n, unsigned limit) {
    for (int i = 0; i < n; ++i) {
      pid_t pid = ::fork();
      if (pid == 0) {
        ::alarm(limit);
        volatile std::uint64_t x = 0;
        for (;;) {
          const std::uint64_t next = x + 1;
          x = next;
        }
      }
      if (pid > 0) pids.push_back(pid);
    }
  }
  ~Busy() {
    for (pid_t p : pids) ::kill(p, SIGKILL);
    for (pid_t p : pids) ::waitpid(p, nullptr, 0);
  }
  Busy(const Busy&) = delete;
  Busy& operator=(const Busy&) = delete;
};

// The 1-minute load average, as uptime shows it.
std::string load_average() {
  std::ifstream f("/proc/loadavg");
  std::string one;
  f >> one;
  return one;
}

}  // namespace

int main(int argc, char** argv) {
  std::string engine, checker, compare;
  int busy = 0;
  std::uint64_t mib = 1024;
  std::size_t nfiles = 2000, small = 0, per_folder = 500;
  bool shuffled = false;
  int runs = 3, kill_runs = 1;
  bool use_nginx = false;
  fs::path work = fs::temp_directory_path() / "vdm-bench-install";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--engine")
      engine = argv[i + 1];
    else if (a == "--check")
      checker = argv[i + 1];
    else if (a == "--mib")
      mib = std::stoull(argv[i + 1]);
    else if (a == "--files")
      nfiles = std::stoul(argv[i + 1]);
    else if (a == "--small")
      small = std::stoul(argv[i + 1]);
    else if (a == "--runs")
      runs = std::max(1, std::stoi(argv[i + 1]));
    else if (a == "--kill")
      kill_runs = std::stoi(argv[i + 1]);
    else if (a == "--work")
      work = argv[i + 1];
    else if (a == "--nginx")
      use_nginx = std::string(argv[i + 1]) == "1";
    else if (a == "--per-folder")
      per_folder = std::max<std::size_t>(1, std::stoul(argv[i + 1]));
    else if (a == "--order")
      shuffled = std::string(argv[i + 1]) == "shuffled";
    else if (a == "--compare")
      compare = argv[i + 1];
    else if (a == "--busy")
      busy = std::max(0, std::stoi(argv[i + 1]));
  }
  if (engine.empty()) {
    std::cerr << "usage: bench_install --engine PATH/vdm-update [--check PATH/vdm-check] [--mib N "
                 "--files N | --small N] [--runs N] [--kill 0|1] [--nginx 0|1] [--work DIR] "
                 "[--per-folder N] [--order given|shuffled] [--compare OTHER/vdm-update] "
                 "[--busy N]\n";
    return 2;
  }
  fs::remove_all(work);
  fs::create_directories(work);

  std::vector<tooling::ReleaseFile> files = small ? small_files(small, per_folder, shuffled) : mixed_files(mib, nfiles);
  std::cerr << "building the release (" << files.size() << " files)...\n";
  auto rel = tooling::build_release(files, {.version = "1",
                                            .exe = files[0].path,
                                            .brotli_quality = 3});
  files.clear();
  if (!rel) {
    std::cerr << rel.error() << "\n";
    return 1;
  }
  std::uint64_t object_bytes = 0, largest = 0;
  for (const auto& f : rel->files) object_bytes += f.c, largest = std::max(largest, f.s);
  rel->contents.clear();

  tooling::CdnServer cdn;
  if (auto s = cdn.start("127.0.0.1", 0); !s) {
    std::cerr << s.error() << "\n";
    return 1;
  }
  cdn.publish(*rel);
  Nginx nginx;
  if (use_nginx && !nginx.start(*rel, work)) {
    std::cerr << "nginx did not start\n";
    return 1;
  }
  // The timed runs use nginx when asked; the kill counts bytes at the test
  // server.
  const std::string base = use_nginx ? nginx.base : cdn.base();
  {
    std::ofstream list(work / "curl.cfg");
    for (const auto& [name, bytes] : rel->objects)
      list << "url = \"" << base << "/client/" << tooling::object_path(name) << "\"\noutput = \""
           << name << "\"\n";
  }

  // The check alone on an empty folder (it finds every file missing): the
  // part of the engine's peak that comes before the update run.
  Run first_check;
  if (!checker.empty())
    first_check = timed({checker, "--cdn", base, "--dir", (work / "unchecked").string()}, work);

  // Clean installs, engine, peer (and the engine compared) in turn, the
  // first of each round moving on by one every round.
  std::vector<Run> engine_runs, compare_runs, fetch_runs, hash_runs;
  const fs::path installed = work / "engine";
  const std::string load_before = load_average();
  std::optional<Busy> spinning;
  if (busy) spinning.emplace(busy, 3600);
  for (int i = 0; i < runs; ++i) {
    auto engine_install = [&] {
      fs::remove_all(installed);
      engine_runs.push_back(
          timed({engine, "--cdn", base, "--dir", installed.string(), "--concurrency", "8"}, work));
    };
    auto compare_install = [&] {
      const fs::path other = work / "compared";
      fs::remove_all(other);
      compare_runs.push_back(
          timed({compare, "--cdn", base, "--dir", other.string(), "--concurrency", "8"}, work));
      fs::remove_all(other);
    };
    auto peer_install = [&] {
      const fs::path peer = work / "peer";
      fs::remove_all(peer);
      fs::create_directories(peer);
      // Run from the peer folder so the outputs land there.
      std::string sh = "cd '" + peer.string() + "' && exec curl -s --fail --parallel --parallel-max 8 -K '" +
                       (work / "curl.cfg").string() + "' 2>/dev/null";
      fetch_runs.push_back(timed({"sh", "-c", sh}, work));
      hash_runs.push_back(timed({"sh", "-c", "cd '" + peer.string() +
                                                 "' && find . -type f -print0 | xargs -0 sha256sum"},
                                work));
      fs::remove_all(peer);
    };
    std::vector<std::function<void()>> contenders = {engine_install, peer_install};
    if (!compare.empty()) contenders.push_back(compare_install);
    std::rotate(contenders.begin(), contenders.begin() + i % contenders.size(), contenders.end());
    for (auto& c : contenders) c();
    std::cerr << "run " << i + 1 << ": engine " << engine_runs.back().seconds << " s (peak RSS "
              << engine_runs.back().max_rss_kib / 1024.0 << " MiB), peer "
              << fetch_runs.back().seconds + hash_runs.back().seconds << " s";
    if (!compare.empty())
      std::cerr << ", compared " << compare_runs.back().seconds << " s (peak RSS "
                << compare_runs.back().max_rss_kib / 1024.0 << " MiB)";
    std::cerr << ", load " << load_average() << "\n";
  }
  spinning.reset();
  const std::string load_after = load_average();

  // The no-change check on the installed folder against a stat walk of it.
  std::vector<double> check_s, find_s;
  if (!checker.empty())
    for (int i = 0; i < std::max(runs, 5); ++i) {
      check_s.push_back(timed({checker, "--cdn", base, "--dir", installed.string()}, work).seconds);
      find_s.push_back(
          timed({"find", installed.string(), "-type", "f", "-printf", "%s %T@\n"}, work).seconds);
    }
  fs::remove_all(installed);

  // Killed at about half, then started again.
  std::uint64_t before = 0, held = 0, refetched = 0, in_flight = 0;
  Run resumed;
  if (kill_runs) {
    cdn.clear_log();
    auto dir = (work / "killed").string();
    Child killed({engine, "--cdn", cdn.base(), "--dir", dir, "--concurrency", "8"},
                 {.out = "/dev/null"});
    while (!killed.wait_for(std::chrono::milliseconds(0)) && sent(cdn, *rel) < object_bytes / 2)
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    killed.signal(SIGKILL);
    killed.wait();
    before = sent(cdn, *rel);
    held = held_on_disk(dir, *rel);
    cdn.clear_log();
    resumed = timed({engine, "--cdn", cdn.base(), "--dir", dir, "--concurrency", "8"}, work);
    std::uint64_t second = sent(cdn, *rel);
    // What the engine had received and fetched again; bytes the server had
    // pushed into socket buffers that the killed process never read are
    // shown apart.
    refetched = second > object_bytes - held ? second - (object_bytes - held) : 0;
    in_flight = before + second - object_bytes - refetched;
  }
  nginx.child.reset();
  fs::remove_all(work);

  auto all_ok = [](const std::vector<Run>& v) {
    return std::all_of(v.begin(), v.end(), [](const Run& r) { return r.code == 0; });
  };
  auto med = [](const std::vector<Run>& v, auto field) {
    std::vector<double> x;
    for (const auto& r : v) x.push_back(static_cast<double>(field(r)));
    return median(x);
  };
  auto secs = [](const Run& r) { return r.seconds; };
  auto cpu = [](const Run& r) { return r.cpu; };
  auto rss = [](const Run& r) { return r.max_rss_kib / 1024.0; };
  std::vector<double> peer_total;
  for (std::size_t i = 0; i < fetch_runs.size(); ++i)
    peer_total.push_back(fetch_runs[i].seconds + hash_runs[i].seconds);
  const double engine_s = med(engine_runs, secs), peer_s = median(peer_total);
  const std::size_t n = rel->files.size();

  std::printf(
      "release: %zu files, %.1f MiB of objects (largest file %.1f MiB), served by %s; medians of "
      "%d runs\n",
      n, object_bytes / 1048576.0, largest / 1048576.0, use_nginx ? "nginx" : "the test server",
      runs);
  std::printf("engine clean install:   %8.2f s (%s)  cpu %.2f s  peak RSS %.1f MiB  %.1f us/file\n",
              engine_s, all_ok(engine_runs) ? "ok" : "FAILED", med(engine_runs, cpu),
              med(engine_runs, rss), 1e6 * engine_s / n);
  std::printf("curl --parallel 8:      %8.2f s (%s)  cpu %.2f s  peak RSS %.1f MiB\n",
              med(fetch_runs, secs), all_ok(fetch_runs) ? "ok" : "FAILED", med(fetch_runs, cpu),
              med(fetch_runs, rss));
  std::printf("  then sha256sum:       %8.2f s\n", med(hash_runs, secs));
  std::printf("ratio engine / peer:    %8.2f  (target <= 1.20)\n", engine_s / peer_s);
  std::printf("  per round:");
  for (std::size_t i = 0; i < engine_runs.size(); ++i)
    std::printf(" %.2f", engine_runs[i].seconds / peer_total[i]);
  std::printf("\n");
  if (!compare.empty()) {
    std::printf("compared engine:        %8.2f s (%s)  cpu %.2f s  peak RSS %.1f MiB\n",
                med(compare_runs, secs), all_ok(compare_runs) ? "ok" : "FAILED",
                med(compare_runs, cpu), med(compare_runs, rss));
    std::printf("ratio compared / peer:  %8.2f; per round:", med(compare_runs, secs) / peer_s);
    for (std::size_t i = 0; i < compare_runs.size(); ++i)
      std::printf(" %.2f", compare_runs[i].seconds / peer_total[i]);
    std::printf("\n");
  }
  std::printf("load average %s before the rounds, %s after (%d spinning processes)\n",
              load_before.c_str(), load_after.c_str(), busy);
  if (!checker.empty())
    std::printf("  the check alone, empty folder: %.2f s, peak RSS %.1f MiB\n", first_check.seconds,
                first_check.max_rss_kib / 1024.0);
  if (!check_s.empty())
    std::printf("no-change check %.1f ms, find -printf %.1f ms: %.2fx  (target <= 2.0)\n",
                1e3 * median(check_s), 1e3 * median(find_s), median(check_s) / median(find_s));
  if (kill_runs) {
    std::printf(
        "killed at %.0f %% sent (%.0f %% held on disk), resumed run %s: refetched %.2f MiB = "
        "%.3f %% of the release (target < 1 %%)\n",
        100.0 * before / object_bytes, 100.0 * held / object_bytes,
        resumed.code == 0 ? "ok" : "FAILED", refetched / 1048576.0,
        100.0 * refetched / object_bytes);
    std::printf("  plus %.2f MiB sent before the kill but never read by it (socket buffers)\n",
                in_flight / 1048576.0);
  }
  return all_ok(engine_runs) && (!kill_runs || resumed.code == 0) ? 0 : 1;
}
