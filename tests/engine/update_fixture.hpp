// The update-run fixture: a game folder, the loopback CDN and an engine whose
// timings are short enough for tests, with helpers to publish releases and read
// what a run left behind.
#pragma once

#include <sys/mount.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "engine/check.hpp"
#include "engine/update.hpp"
#include "engine/update_workers.hpp"
#include "support/cdn_fixture.hpp"
#include "support/content.hpp"
#include "support/game_fixture.hpp"

namespace vdm::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

// Every file under `dir` whose name ends with `suffix`.
inline std::vector<fs::path> files_ending(const fs::path& dir, const std::string& suffix) {
  std::vector<fs::path> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    auto name = e.path().filename().string();
    if (name.size() >= suffix.size() &&
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
      out.push_back(e.path());
  }
  return out;
}

// A small tmpfs mounted over a test's install folder for as long as it lives
// (mode 0755: a tmpfs root is 1777 by default, which no install folder may be).
struct SmallTmpfs {
  fs::path at;
  bool mounted = false;
  SmallTmpfs(const fs::path& dir, const std::string& options) : at(dir) {
    mounted = ::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("mode=0755," + options).c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted) ::umount2(at.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
};

struct UpdateTest : ::testing::Test {
  GameFixture g;
  CdnFixture cdn;
  ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  std::uint32_t concurrency = 4;

  UpdateTest() {
    HttpClientOptions o;
    o.read_timeout = 2s;
    g.ctx->http_client = *HttpClient::create(o);
    g.ctx->timings.retry_unit = 1ms;
    g.ctx->timings.rename_wait = 1ms;
    g.ctx->timings.reporter_tick = 10ms;
    auto folder = g.dir.string();
    g.ctx->install_target = [this, folder] { return InstallTarget{folder, concurrency}; };
  }
  ~UpdateTest() override {
    g.ctx->http_client.reset();  // idle keep-alive connections would hold up the server's stop
  }

  tooling::Release publish(std::vector<tooling::ReleaseFile> files, const std::string& version,
                           const std::string& exe = "bin/game") {
    auto rel = tooling::build_release(files, {.version = version, .exe = exe});
    cdn.publish(*rel);
    return *rel;
  }
  tooling::Release small_release(const std::string& version) {
    return publish({{"bin/game", "#!game " + version},
                    {"data/a.bin", pattern(300000, 1)},
                    {"data/b.pak", std::string(500000, 'b') + version, true},
                    {"data/old.txt", "old"}},
                   version);
  }
  void run() { block_on(run_update_guarded(g.ctx)); }
  // Runs an update until it has put `files` files and `bytes` bytes in
  // place, then pauses it and waits for its end.
  void run_then_pause_after(int files, std::uint64_t bytes) {
    auto running = std::async(std::launch::async, [&] { run(); });
    ASSERT_TRUE(g.sink->wait_for([&](const test::RecordedEvent& e) {
      return e.payload["status"] == "updating" && e.payload["progress"]["filesDone"] == files &&
             e.payload["progress"]["done"].get<std::uint64_t>() >= bytes;
    }));
    g.ctx->pause_requested->store(true);
    running.get();
    ASSERT_EQ(state()["status"], "paused");
  }
  void check() { block_on(check_game_guarded(g.ctx, false)); }
  json state() { return game_state_copy(*g.ctx); }
  std::vector<json> updating_records() {
    std::vector<json> out;
    for (auto& p : g.sink->payloads("game:state"))
      if (p["status"] == "updating") out.push_back(p["progress"]);
    return out;
  }
  void expect_installed(const tooling::Release& rel) {
    for (const auto& [p, bytes] : rel.contents) EXPECT_EQ(read_file(g.path(p)), bytes) << p;
    EXPECT_TRUE(files_ending(g.dir, ".vdmnew").empty());
    EXPECT_FALSE(fs::exists(g.dir / ".vdmlauncher" / "installed.json.tmp"));
  }
  std::size_t object_requests(const tooling::Release& rel) {
    std::size_t n = 0;
    for (const auto& f : rel.files) n += cdn.requests(cdn.object_url_path(f));
    return n;
  }
  std::uint64_t object_bytes(const tooling::Release& rel) {
    std::uint64_t n = 0;
    std::set<std::string> seen;
    for (const auto& f : rel.files)
      if (seen.insert(cdn.object_url_path(f)).second) n += cdn.bytes_sent(cdn.object_url_path(f));
    return n;
  }
};

}  // namespace vdm::test
