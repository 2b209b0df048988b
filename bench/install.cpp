// Clean install of a synthetic release from a loopback CDN, side by side with
// aria2c -j8 fetching the same objects plus openssl hashing them; the
// engine's peak RSS; and the bytes fetched again after a kill halfway.
//
//   bench_install --engine build/tools/vdm-update [--mib 1024] [--files 2000] [--work DIR]
#include <signal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <set>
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
  double seconds = 0;
  long max_rss_kib = 0;
};

// Started with its output thrown away.
Child start(const std::vector<std::string>& argv) {
  Child c(argv, {.out = "/dev/null"});
  if (!c.started()) std::cerr << c.error() << "\n";
  return c;
}

// Peak RSS of the child's own image: VmHWM sampled until it exits (the
// rusage figure would include this process's pages from before the exec).
long vm_hwm_kib(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  return -1;
}

Run finish(Child& child, clock_type::time_point t0) {
  Run r;
  for (;;) {
    if (long hwm = vm_hwm_kib(child.pid()); hwm > r.max_rss_kib) r.max_rss_kib = hwm;
    if (auto code = child.wait_for(std::chrono::milliseconds(5))) {
      r.code = *code;
      break;
    }
  }
  r.seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  return r;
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

Run run(const std::vector<std::string>& argv) {
  auto t0 = clock_type::now();
  Child child = start(argv);
  return finish(child, t0);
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

}  // namespace

int main(int argc, char** argv) {
  std::string engine;
  std::uint64_t mib = 1024;
  std::size_t nfiles = 2000;
  fs::path work = fs::temp_directory_path() / "vdm-bench-install";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i];
    if (a == "--engine")
      engine = argv[i + 1];
    else if (a == "--mib")
      mib = std::stoull(argv[i + 1]);
    else if (a == "--files")
      nfiles = std::stoul(argv[i + 1]);
    else if (a == "--work")
      work = argv[i + 1];
  }
  if (engine.empty()) {
    std::cerr
        << "usage: bench_install --engine PATH/vdm-update [--mib N] [--files N] [--work DIR]\n";
    return 2;
  }
  fs::remove_all(work);
  fs::create_directories(work);

  // Sizes: a few large files and many small ones, summing to the target.
  const std::uint64_t total = mib << 20;
  std::vector<std::uint64_t> sizes(nfiles);
  double weight_sum = 0;
  std::vector<double> w(nfiles);
  for (std::size_t i = 0; i < nfiles; ++i) weight_sum += w[i] = std::pow(1.0 / (1 + i % 400), 1.3);
  for (std::size_t i = 0; i < nfiles; ++i)
    sizes[i] = static_cast<std::uint64_t>(total * w[i] / weight_sum);
  std::vector<tooling::ReleaseFile> files;
  // Content that Brotli shrinks to about half, so decoding costs something.
  for (std::size_t i = 0; i < nfiles; ++i) {
    const auto seed = static_cast<unsigned>(i);
    files.push_back({"data/" + std::to_string(i % 37) + "/f" + std::to_string(i) + ".bin",
                     vdm::test::content(sizes[i], seed, vdm::test::Spread::nibbles), i % 3 == 0});
  }
  std::cerr << "building the release (" << mib << " MiB, " << nfiles << " files)...\n";
  auto rel =
      tooling::build_release(files, {.version = "1", .exe = files[0].path, .brotli_quality = 3});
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
  const std::string base = cdn.base();

  // 1. The engine: a clean install.
  auto engine_run =
      run({engine, "--cdn", base, "--dir", (work / "engine").string(), "--concurrency", "8"});
  fs::remove_all(work / "engine");

  // 2. The peer: aria2c with 8 parallel downloads, then SHA-256 of every object.
  {
    std::ofstream list(work / "urls.txt");
    for (const auto& [name, bytes] : rel->objects)
      list << base << "/client/" << tooling::object_path(name) << "\n  out=" << name << "\n";
  }
  auto t0 = clock_type::now();
  auto fetch = run({"aria2c", "-q", "-j8", "-x1", "--allow-overwrite=true",
                    "--auto-file-renaming=false", "--file-allocation=none", "-d",
                    (work / "peer").string(), "-i", (work / "urls.txt").string()});
  auto hash =
      run({"sh", "-c",
           "cd '" + (work / "peer").string() + "' && ls | xargs -P1 -n 200 openssl dgst -sha256"});
  double peer_seconds = std::chrono::duration<double>(clock_type::now() - t0).count();
  fs::remove_all(work / "peer");

  // 3. Killed at about half, then started again.
  cdn.clear_log();
  auto dir = (work / "killed").string();
  auto t1 = clock_type::now();
  Child killed = start({engine, "--cdn", base, "--dir", dir, "--concurrency", "8"});
  while (!killed.wait_for(std::chrono::milliseconds(0)) && sent(cdn, *rel) < object_bytes / 2)
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  killed.signal(SIGKILL);
  finish(killed, t1);
  std::uint64_t before = sent(cdn, *rel);
  std::uint64_t held = held_on_disk(dir, *rel);
  cdn.clear_log();
  auto resumed = run({engine, "--cdn", base, "--dir", dir, "--concurrency", "8"});
  std::uint64_t second = sent(cdn, *rel);
  // What the engine had received and fetched again; bytes the server had
  // pushed into socket buffers that the killed process never read are shown
  // apart.
  std::uint64_t refetched = second > object_bytes - held ? second - (object_bytes - held) : 0;
  std::uint64_t in_flight = before + second - object_bytes - refetched;
  fs::remove_all(work);

  auto ok = [](const Run& r) { return r.code == 0; };
  std::printf("release: %zu files, %.1f MiB of objects (largest file %.1f MiB)\n",
              rel->files.size(), object_bytes / 1048576.0, largest / 1048576.0);
  std::printf("engine clean install: %.2f s (%s), peak RSS %.1f MiB\n", engine_run.seconds,
              ok(engine_run) ? "ok" : "FAILED", engine_run.max_rss_kib / 1024.0);
  std::printf("aria2c -j8 + openssl dgst: %.2f s (fetch %.2f s, hash %.2f s)\n", peer_seconds,
              fetch.seconds, hash.seconds);
  std::printf("ratio engine / peer: %.2f (target <= 1.20)\n", engine_run.seconds / peer_seconds);
  std::printf(
      "killed at %.0f %% sent (%.0f %% held on disk), resumed run %s: refetched %.2f MiB = %.3f %% "
      "of the release (target < 1 %%)\n",
      100.0 * before / object_bytes, 100.0 * held / object_bytes, ok(resumed) ? "ok" : "FAILED",
      refetched / 1048576.0, 100.0 * refetched / object_bytes);
  std::printf("  plus %.2f MiB sent before the kill but never read by it (socket buffers)\n",
              in_flight / 1048576.0);
  return ok(engine_run) && ok(resumed) ? 0 : 1;
}
