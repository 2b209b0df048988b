// Verification throughput and the cost of a no-change check.
//
//   bench_verify [--mib 1024] [--files 256] [--small 20000] [--entries 1000000] [--runs 3]
//                [--parse-runs N] [--work DIR]        (0 for --mib, --small or --entries skips that part)
//                [--per-folder 100] [--order given|shuffled]
//
// 1. Digesting a warm set of files (`--mib` MiB in `--files` files) with
//    verify_installed (a repair: every file digested) side by side with
//    `openssl dgst -sha256` and `sha256sum` over the same files, interleaved
//    run by run, best run of each; printed as throughput and ratios.
// 2. A no-change check of an installed release of `--small` small files (all
//    index hits) against the loopback CDN, side by side with a plain stat walk
//    of the same tree (`find -printf '%s %T@'`); also the verification alone
//    and the JSON readers' throughput on the two documents it reads (on a
//    thread of their own, as the check reads them, and on the main thread).
//    `--per-folder` files share a folder; `--order shuffled` lists them in
//    the manifest in a random order (a publisher's order by size or hash),
//    interleaving the folders.
// 3. The memory a parsed manifest of `--entries` entries holds (heap in use
//    after the parse, the text excluded), per entry, its parse time and the
//    time of the check's path test (check_distinct_paths) on its entries.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <malloc.h>
#include <iostream>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "async/runtime.hpp"
#include "engine/check.hpp"
#include "engine/verify.hpp"
#include "support/cdn_fixture.hpp"
#include "support/content.hpp"
#include "support/game_fixture.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// Runs a command with its output thrown away; its wall time in seconds.
double run_quiet(const std::vector<std::string>& argv) {
  auto t0 = Clock::now();
  vdm::test::Child child(argv, {.out = "/dev/null"});
  if (!child.started()) {
    std::cerr << "cannot run " << child.error() << "\n";
    std::exit(1);
  }
  if (child.wait() != 0) {
    std::cerr << argv[0] << " failed\n";
    std::exit(1);
  }
  return seconds_since(t0);
}

struct Args {
  std::size_t mib = 1024;
  std::size_t files = 256;
  std::size_t small = 20000;
  std::size_t entries = 1000000;
  int runs = 3;
  int parse_runs = 0;  // reader runs; 0: four per check run
  std::string work;
  std::size_t per_folder = 100;  // small files in one folder
  bool shuffled = false;         // the manifest lists them in a random order
};

Args parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--mib")
      a.mib = std::stoul(v);
    else if (k == "--files")
      a.files = std::stoul(v);
    else if (k == "--small")
      a.small = std::stoul(v);
    else if (k == "--entries")
      a.entries = std::stoul(v);
    else if (k == "--runs")
      a.runs = std::stoi(v);
    else if (k == "--parse-runs")
      a.parse_runs = std::stoi(v);
    else if (k == "--work")
      a.work = v;
    else if (k == "--per-folder")
      a.per_folder = std::max<std::size_t>(1, std::stoul(v));
    else if (k == "--order")
      a.shuffled = v == "shuffled";
    else {
      std::cerr << "unknown option " << k << "\n";
      std::exit(2);
    }
  }
  return a;
}

// Counts the bytes verification reports as digested.
struct DigestCounter : vdm::EventSink {
  std::atomic<std::uint64_t> to_digest{0};  // total of the last verification
  std::atomic<bool> verifying{false};
  void emit(std::string_view, const nlohmann::json& p) override {
    if (p.value("status", "") != "verifying" || p["progress"].contains("file")) return;
    verifying = true;
    to_digest = p["progress"]["total"].get<std::uint64_t>();
  }
};

std::shared_ptr<vdm::GameContext> context_for(const fs::path& dir,
                                              std::shared_ptr<vdm::EventSink> sink) {
  auto ctx = std::make_shared<vdm::GameContext>();
  ctx->app_handle = std::move(sink);
  ctx->install_target = [d = dir.string()] { return vdm::InstallTarget{d, 4}; };
  auto client = vdm::HttpClient::create();
  if (!client) std::exit(1);
  ctx->http_client = *client;
  return ctx;
}

void throughput(const Args& a, const fs::path& root) {
  const fs::path dir = root / "big";
  const std::size_t per_file = (a.mib << 20) / a.files;
  std::vector<vdm::FileEntry> files;
  std::vector<std::string> paths;
  for (std::size_t i = 0; i < a.files; ++i) {
    std::string p = "data/f" + std::to_string(i) + ".pak";
    std::string bytes = vdm::test::noise(per_file, static_cast<unsigned>(i));
    vdm::test::write_file(dir / p, bytes);
    vdm::FileEntry f;
    f.p = p;
    f.s = f.c = bytes.size();
    f.h = vdm::tooling::sha256_hex(bytes);
    files.push_back(f);
    paths.push_back((dir / p).string());
  }
  const double total_mib = static_cast<double>(per_file * a.files) / (1 << 20);

  auto sink = std::make_shared<DigestCounter>();
  auto ctx = context_for(dir, sink);
  auto ours = [&] {
    auto t0 = Clock::now();
    auto r = vdm::verify_installed(*ctx, files, dir, ctx->pause_requested, true);
    double s = seconds_since(t0);
    if (!r || !r->to_fetch.empty()) {
      std::cerr << "verification disagrees with the release\n";
      std::exit(1);
    }
    return s;
  };
  std::vector<std::string> openssl = {"openssl", "dgst", "-sha256"};
  openssl.insert(openssl.end(), paths.begin(), paths.end());
  std::vector<std::string> sha256sum = {"sha256sum"};
  sha256sum.insert(sha256sum.end(), paths.begin(), paths.end());

  ours();  // warm the page cache
  double best_ours = 1e9, best_openssl = 1e9, best_sum = 1e9;
  for (int r = 0; r < a.runs; ++r) {
    best_ours = std::min(best_ours, ours());
    best_openssl = std::min(best_openssl, run_quiet(openssl));
    best_sum = std::min(best_sum, run_quiet(sha256sum));
  }
  auto mibs = [&](double s) { return total_mib / s; };
  std::printf("verification throughput, %.0f MiB in %zu files (warm, best of %d)\n", total_mib,
              a.files, a.runs);
  std::printf("  verify_installed   %8.1f MiB/s  (%llu bytes digested)\n", mibs(best_ours),
              static_cast<unsigned long long>(sink->to_digest.load()));
  std::printf("  openssl dgst       %8.1f MiB/s\n", mibs(best_openssl));
  std::printf("  sha256sum          %8.1f MiB/s\n", mibs(best_sum));
  std::printf("  ratio vs openssl   %8.2fx  (target >= 0.90)\n", best_openssl / best_ours);
  std::printf("  ratio vs sha256sum %8.2fx\n", best_sum / best_ours);
  fs::remove_all(dir);
}

// The best times of the two readers over `runs` rounds, on the texts in
// memory; exits if either document fails to read.
struct ReaderTimes {
  double manifest = 1e9;
  double index = 1e9;
};

ReaderTimes time_readers(const std::string& manifest_text, const std::string& index_text,
                         int runs) {
  ReaderTimes best;
  for (int r = 0; r < runs; ++r) {
    auto t0 = Clock::now();
    auto m = vdm::parse_manifest(manifest_text);
    best.manifest = std::min(best.manifest, seconds_since(t0));
    t0 = Clock::now();
    auto idx = vdm::parse_installed(index_text);
    best.index = std::min(best.index, seconds_since(t0));
    if (!m || !idx || idx->files.size() != m->files.size()) std::exit(1);
  }
  return best;
}

void no_change_check(const Args& a, const fs::path& root) {
  vdm::test::CdnFixture cdn;
  vdm::test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
  const fs::path dir = root / "small";
  // Sizes spread evenly over 512 B to 4 KiB (7919 is prime, so i * 7919
  // walks every remainder).
  std::vector<vdm::tooling::ReleaseFile> rf;
  for (std::size_t i = 0; i < a.small; ++i)
    rf.push_back({"d" + std::to_string(i / a.per_folder) + "/f" + std::to_string(i) + ".dat",
                  vdm::test::noise(512 + i * 7919 % 3584, static_cast<unsigned>(i))});
  rf.push_back({"bin/game", "client"});
  if (a.shuffled) std::shuffle(rf.begin(), rf.end(), std::mt19937(35));
  auto release = vdm::tooling::build_release(rf, {.version = "1.0.0", .exe = "bin/game"});
  if (!release) std::exit(1);
  cdn.publish(*release);
  for (const auto& [p, bytes] : release->contents) vdm::test::write_file(dir / p, bytes);
  release->contents.clear();

  auto sink = std::make_shared<DigestCounter>();
  auto ctx = context_for(dir, sink);
  vdm::block_on(vdm::check_game_guarded(ctx, false));  // records every file in the index
  if (vdm::game_status(*ctx) != vdm::GameStatus::ready) {
    std::cerr << "set-up check did not end ready\n";
    std::exit(1);
  }

  auto check = [&] {
    sink->verifying = false;
    auto t0 = Clock::now();
    vdm::block_on(vdm::check_game_guarded(ctx, false));
    double s = seconds_since(t0);
    if (sink->verifying || vdm::game_status(*ctx) != vdm::GameStatus::ready) {
      std::cerr << "no-change check digested files or did not end ready\n";
      std::exit(1);
    }
    return s;
  };
  const std::vector<vdm::FileEntry> files = release->files;
  auto verify_only = [&] {
    auto t0 = Clock::now();
    auto r = vdm::verify_installed(*ctx, files, dir, ctx->pause_requested, false);
    double s = seconds_since(t0);
    if (!r || !r->to_fetch.empty() || sink->verifying) std::exit(1);
    return s;
  };
  std::vector<std::string> walk = {"find", dir.string(), "-type", "f", "-printf", "%s %T@\\n"};

  check();
  double best_check = 1e9, best_verify = 1e9, best_walk = 1e9;
  const int runs = std::max(a.runs, 5);
  for (int r = 0; r < runs; ++r) {
    best_check = std::min(best_check, check());
    best_verify = std::min(best_verify, verify_only());
    best_walk = std::min(best_walk, run_quiet(walk));
  }
  std::printf("no-change check, %zu files in folders of %zu, listed %s, all index hits (best of %d)\n",
              files.size(), a.per_folder, a.shuffled ? "shuffled" : "by folder", runs);
  std::printf("  check_game_guarded %8.1f ms  (0 bytes digested, manifest fetched and parsed)\n",
              best_check * 1e3);
  std::printf("  verify_installed   %8.1f ms  (index load + stat of every file)\n",
              best_verify * 1e3);
  std::printf("  find -printf       %8.1f ms\n", best_walk * 1e3);
  // Where a check's time goes beyond the walk: the two readers, on texts
  // already in memory.
  const std::string index_text =
      vdm::test::read_file(vdm::launcher_folder(ctx->install_target()) / "installed.json");
  // The check reads both on threads of the runtime, in heaps of their own;
  // the bench's main thread holds what its set-up built and freed, which
  // slows every allocation. The target figures come from a thread started
  // for the readers; the main thread's follow for comparison.
  const int parse_runs = a.parse_runs > 0 ? a.parse_runs : runs * 4;
  ReaderTimes on_thread;
  std::thread([&] { on_thread = time_readers(release->manifest_text, index_text, parse_runs); })
      .join();
  const ReaderTimes on_main = time_readers(release->manifest_text, index_text, parse_runs);
  auto mbs = [](std::size_t bytes, double s) { return static_cast<double>(bytes) / s / 1e6; };
  std::printf("  parse_manifest     %8.1f ms  %7.0f MB/s (%zu bytes; target >= 500 MB/s)\n",
              on_thread.manifest * 1e3, mbs(release->manifest_text.size(), on_thread.manifest),
              release->manifest_text.size());
  std::printf("  parse_installed    %8.1f ms  %7.0f MB/s (%zu bytes; target >= 500 MB/s)\n",
              on_thread.index * 1e3, mbs(index_text.size(), on_thread.index), index_text.size());
  std::printf("    on the main thread after the set-up: %.0f and %.0f MB/s\n",
              mbs(release->manifest_text.size(), on_main.manifest),
              mbs(index_text.size(), on_main.index));
  std::printf("  check / stat walk  %8.2fx  (target <= 2.0)\n", best_check / best_walk);
  std::printf("  verify / stat walk %8.2fx  (target <= 1.5)\n", best_verify / best_walk);
  fs::remove_all(dir);
}

// A manifest of `n` entries shaped like the check's release (paths
// "d<i/100>/f<i>.dat", a 64-digit hash, every third entry Brotli-stored).
std::string big_manifest(std::size_t n) {
  std::string t = R"({"version":"1.0.0","exe":"bin/game","args":[],"files":[)";
  t.reserve(n * 140);
  std::string h = vdm::tooling::sha256_hex("x");
  for (std::size_t i = 0; i < n; ++i) {
    if (i) t += ',';
    h[i % 64] = "0123456789abcdef"[i % 16];
    t += R"({"p":"d)" + std::to_string(i / 100) + "/f" + std::to_string(i) + R"(.dat","s":)" +
         std::to_string(512 + i * 7919 % 3584) + R"(,"h":")" + h + R"(","z":)" +
         (i % 3 == 0 ? R"("br")" : "null") + R"(,"c":)" + std::to_string(400 + i % 1000) + "}";
  }
  return t + "]}";
}

void manifest_memory(const Args& a) {
  if (a.entries == 0) return;
  const std::string text = big_manifest(a.entries);
  malloc_trim(0);
  // In use from the heap proper and from the large blocks malloc maps alone.
  auto in_use = [] {
    auto mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
  };
  const auto before = in_use();
  auto t0 = Clock::now();
  auto m = vdm::parse_manifest(text);
  double s = seconds_since(t0);
  if (!m || m->files.size() != a.entries) std::exit(1);
  const auto held = in_use() - before;
  std::printf("manifest memory, %zu entries (%zu bytes of text)\n", a.entries, text.size());
  std::printf("  held after parse   %8.1f bytes per entry  (target <= 300; sizeof(FileEntry) %zu)\n",
              static_cast<double>(held) / static_cast<double>(a.entries), sizeof(vdm::FileEntry));
  // The check's test of the paths (one file twice, a file that is also a
  // folder) on the same entries, beside the parse that precedes it.
  double paths = 1e9;
  for (int r = 0; r < 3; ++r) {
    t0 = Clock::now();
    if (!vdm::check_distinct_paths(m->files)) std::exit(1);
    paths = std::min(paths, seconds_since(t0));
  }
  m->files = {};
  for (int r = 0; r < 3; ++r) {  // the first parse also pays for fresh pages
    t0 = Clock::now();
    auto again = vdm::parse_manifest(text);
    s = std::min(s, seconds_since(t0));
  }
  std::printf("  parse              %8.1f ms  %7.0f MB/s\n", s * 1e3,
              static_cast<double>(text.size()) / s / 1e6);
  std::printf("  distinct paths     %8.1f ms  (%.2fx the parse)\n", paths * 1e3, paths / s);
}

}  // namespace

int main(int argc, char** argv) {
  Args a = parse(argc, argv);
  std::optional<vdm::test::TempDir> tmp;
  fs::path root;
  if (a.work.empty()) {
    tmp.emplace();
    root = tmp->path();
  } else {
    root = a.work;
    fs::create_directories(root);
  }
  if (a.mib > 0) throughput(a, root);
  if (a.small > 0) no_change_check(a, root);
  manifest_memory(a);
  vdm::Runtime::global().shutdown();
  return 0;
}
