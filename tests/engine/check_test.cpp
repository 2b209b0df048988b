#include "engine/check.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "async/runtime.hpp"
#include "support/bombs.hpp"
#include "support/cdn_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/game_fixture.hpp"

namespace vdm {
namespace {

using nlohmann::json;
using test::CdnFixture;
using test::GameFixture;

tooling::Release release(const std::vector<tooling::ReleaseFile>& files,
                         std::string version = "1.0.0", std::vector<std::string> args = {}) {
  auto r = tooling::build_release(files, {.version = version, .exe = "bin/game", .args = args});
  if (!r) throw std::runtime_error(r.error());
  return *r;
}

const std::vector<tooling::ReleaseFile> kV1 = {{"bin/game", "client v1"},
                                               {"data/a.pak", std::string(3000, 'a')},
                                               {"data/b.pak", "bbbb"},
                                               {"user.cfg", "defaults", false, true}};

class CheckTest : public ::testing::Test {
 protected:
  void run(bool full = false) { block_on(check_game_guarded(g.ctx, full)); }
  // The statuses of the records since the last clear.
  std::vector<std::string> statuses() const { return g.sink->statuses(); }
  json state() const { return game_state_copy(*g.ctx); }
  std::optional<std::vector<FileEntry>> pending() const {
    std::lock_guard lk(g.ctx->pending_mu);
    if (!g.ctx->pending) return std::nullopt;
    return g.ctx->pending->entries();
  }
  std::vector<std::string> obsolete() const {
    std::lock_guard lk(g.ctx->obsolete_mu);
    return g.ctx->obsolete_files;
  }
  std::optional<Manifest> manifest() const {
    std::lock_guard lk(g.ctx->manifest_mu);
    if (!g.ctx->last_manifest) return std::nullopt;
    return *g.ctx->last_manifest;
  }
  // Installs v1 and runs a check over it, so the index vouches for it.
  void installed_v1() {
    auto v1 = release(kV1);
    cdn.publish(v1);
    g.install(v1);
    run();
    ASSERT_EQ(state()["status"], "ready");
    g.sink->clear();
  }

  // The CDN outlives the context, so the client's idle connections are
  // closed before the server stops.
  CdnFixture cdn;
  GameFixture g;
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
};

// A folder filled by hand: everything digested and recorded, the index takes
// the release, the outcome is "ready"; the next check trusts the index and
// digests nothing.
TEST_F(CheckTest, MatchingFolderIsReadyAndRecordsTheRelease) {
  auto v1 = release(kV1, "1.0.0", {"-fast"});
  cdn.publish(v1);
  g.install(v1);
  set_game_state(*g.ctx, {{"error", {{"code", "x"}, {"message", "y"}}}, {"justUpdated", true}});
  g.sink->clear();

  run();
  auto st = statuses();
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st.front(), "checking");
  EXPECT_EQ(st[1], "verifying");
  EXPECT_EQ(st.back(), "ready");
  auto first = g.sink->payloads("game:state").front();
  EXPECT_EQ(first["error"], nullptr);
  EXPECT_EQ(first["progress"], nullptr);
  EXPECT_EQ(first["justUpdated"], false);

  auto s = state();
  EXPECT_EQ(s["offline"], false);
  EXPECT_EQ(s["localVersion"], "1.0.0");
  EXPECT_EQ(s["remoteVersion"], "1.0.0");
  EXPECT_EQ(s["download"], nullptr);
  EXPECT_EQ(s["progress"], nullptr);
  auto idx = g.index();
  EXPECT_EQ(idx.version, "1.0.0");
  EXPECT_EQ(idx.exe, "bin/game");
  EXPECT_EQ(idx.args, std::vector<std::string>{"-fast"});
  EXPECT_EQ(idx.files.size(), 3u) << "kept file not recorded";
  ASSERT_TRUE(pending());
  EXPECT_TRUE(pending()->empty());
  ASSERT_TRUE(manifest());
  EXPECT_EQ(manifest()->files, v1.files);
  EXPECT_FALSE(g.ctx->is_busy.load());

  // Both requests ask caches for a fresh copy; the version file carries the time.
  auto latest = cdn.log("/client/latest.json");
  ASSERT_EQ(latest.size(), 1u);
  EXPECT_EQ(latest[0].header("cache-control"), "no-cache");
  auto t = latest[0].param("t");
  ASSERT_TRUE(t);
  EXPECT_GT(std::stoll(*t), 1600000000000LL);
  auto m = cdn.log("/client/" + v1.manifest_name);
  ASSERT_EQ(m.size(), 1u);
  EXPECT_EQ(m[0].header("cache-control"), "no-cache");
  EXPECT_EQ(m[0].query, "");

  g.sink->clear();
  run();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "ready"}));
}

TEST_F(CheckTest, EmptyFolderNeedsInstall) {
  auto v1 = release(kV1);
  cdn.publish(v1);
  run();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "needs-install"}));
  auto s = state();
  std::uint64_t bytes = 0;
  for (const auto& f : v1.files) bytes += f.c;
  EXPECT_EQ(s["download"], (json{{"files", v1.files.size()}, {"bytes", bytes}}));
  EXPECT_EQ(s["obsolete"], 0);
  EXPECT_EQ(s["localVersion"], nullptr);
  EXPECT_EQ(s["remoteVersion"], "1.0.0");
  EXPECT_EQ(s["offline"], false);
  ASSERT_TRUE(pending());
  EXPECT_EQ(*pending(), v1.files) << "manifest order";
  EXPECT_EQ(g.index_text(), "");
}

// A repeated key inside a value the manifest does not know is no reason to
// call the CDN unreachable: the release is still offered.
TEST_F(CheckTest, RepeatsInsideUnknownManifestValuesStillOfferTheRelease) {
  auto v1 = release(kV1);
  cdn.publish(v1);
  ASSERT_EQ(v1.manifest_text.front(), '{');
  cdn.put("/client/" + v1.manifest_name,
          R"({"build":{"id":1,"id":2},"notes":[{"k":0,"k":1}],)" + v1.manifest_text.substr(1));
  run();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "needs-install"}));
  EXPECT_EQ(state()["offline"], false);
  ASSERT_TRUE(pending());
  EXPECT_EQ(*pending(), v1.files);
}

// A new release: changed and removed files. Then one that only drops a file.
TEST_F(CheckTest, NewReleaseNeedsUpdateWithObsoleteCount) {
  installed_v1();
  auto v2 = release({{"bin/game", "client v2"},
                     {"data/a.pak", std::string(3000, 'a')},
                     {"user.cfg", "defaults", false, true}},
                    "2.0.0");
  cdn.publish(v2);
  run();
  auto st = statuses();
  EXPECT_EQ(st.front(), "checking");
  EXPECT_EQ(st.back(), "needs-update");
  auto s = state();
  EXPECT_EQ(s["download"], (json{{"files", 1}, {"bytes", v2.files[0].c}}));
  EXPECT_EQ(s["obsolete"], 1);
  EXPECT_EQ(s["localVersion"], "1.0.0");
  EXPECT_EQ(s["remoteVersion"], "2.0.0");
  ASSERT_TRUE(pending());
  ASSERT_EQ(pending()->size(), 1u);
  EXPECT_EQ((*pending())[0].p, "bin/game");
  EXPECT_EQ(obsolete(), std::vector<std::string>{"data/b.pak"});
  EXPECT_EQ(manifest()->version, "2.0.0");

  auto v3 = release({{"bin/game", "client v1"}, {"user.cfg", "defaults", false, true}}, "3.0.0");
  cdn.publish(v3);
  run();
  s = state();
  EXPECT_EQ(s["status"], "needs-update");
  EXPECT_EQ(s["download"], (json{{"files", 0}, {"bytes", 0}}));
  EXPECT_EQ(s["obsolete"], 2);
  EXPECT_TRUE(pending()->empty());
}

// The obsolete files are the index entries no listed path names, however
// often and in whatever spelling the release lists the files it keeps; an
// index key that never resolves is obsolete too.
TEST_F(CheckTest, ObsoleteFilesAreTheIndexEntriesNoListedPathNames) {
  installed_v1();
  Installed idx = g.index();
  idx.files["../x"] = idx.files.at("data/b.pak");
  g.save_index(idx);
  const std::string a(3000, 'a');
  cdn.publish(release({{"bin/game", "client v1"},
                       {"data/a.pak", a},
                       {"data\\a.pak", a},
                       {"data//a.pak", a},
                       {"user.cfg", "defaults", false, true}},
                      "2.0.0"));
  run();
  auto got = obsolete();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"../x", "data/b.pak"}));
  EXPECT_EQ(state()["obsolete"], 2);
}

// Only args changed: still "ready", and installed.json keeps its args.
TEST_F(CheckTest, ArgsOnlyChangeLeavesIndexArgs) {
  auto v1 = release(kV1, "1.0.0", {"-a"});
  cdn.publish(v1);
  g.install(v1);
  run();
  ASSERT_EQ(state()["status"], "ready");
  const std::string before = g.index_text();
  cdn.publish(release(kV1, "1.0.0", {"-b"}));
  run();
  EXPECT_EQ(state()["status"], "ready");
  EXPECT_EQ(g.index_text(), before);
  EXPECT_EQ(g.index().args, std::vector<std::string>{"-a"});
  EXPECT_EQ(manifest()->args, std::vector<std::string>{"-b"});
}

// The CDN cannot be read: installed folders stay playable, others get the
// failure text; the stored release and the remote keys stay as they were.
TEST_F(CheckTest, OfflineOutcomes) {
  auto v1 = release(kV1);
  test::ClosedPort refused;
  ASSERT_NE(refused.port(), 0);
  const std::string refused_base = refused.base();
  std::map<std::string, std::string> bombs;  // made once, served in both rounds
  auto bomb = [&](const std::string& path, const std::string& encoding) {
    auto& body = bombs[path];
    if (body.empty()) {
      const std::string doc = cdn.body(path).value();
      body = encoding == "gzip" ? test::gzip_bomb(doc, test::kGiB)
                                : test::brotli_bomb(doc, test::kGiB);
    }
    cdn.put(path, body);
    cdn.fault(path, {.content_encoding = encoding});
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;                               // after v1 is published
    std::string base;                                            // empty: the fixture's
    std::function<std::string(const std::string& url)> message;  // from the version file URL
    // The request limit of the faulty check, where the case is about it;
    // otherwise the ordinary one, so that a loaded machine's slow exchange
    // never ends the check before it meets the fault.
    std::optional<std::chrono::milliseconds> request_limit = std::nullopt;
  };
  std::vector<Case> cases = {
      {"latest 404", [&] { cdn.fault("/client/latest.json", {.status = 404}); }, "",
       [](const std::string& url) { return "HTTP 404 Not Found em " + url; }},
      {"manifest 503", [&] { cdn.fault("/client/" + v1.manifest_name, {.status = 503}); }, "",
       [&](const std::string&) {
         return "HTTP 503 Service Unavailable em " + cdn.base() + "/client/" + v1.manifest_name;
       }},
      {"latest not JSON", [&] { cdn.put("/client/latest.json", "<html>"); }, "", nullptr},
      {"connection refused", [] {}, refused_base, nullptr},
      {"manifest past the time limit",
       [&] { cdn.fault("/client/" + v1.manifest_name, {.delay = std::chrono::seconds(3)}); }, "",
       nullptr, std::chrono::milliseconds(400)},
      // Each document followed by a GiB of blanks: still one JSON value, past its cap.
      {"version file bomb", [&] { bomb("/client/latest.json", "gzip"); }, "",
       [](const std::string&) { return std::string("the body is larger than 65536 bytes"); }},
      // 64 MiB decoded: the cap ends it.
      {"manifest bomb", [&] { bomb("/client/" + v1.manifest_name, "br"); }, "", nullptr},
  };
  for (bool installed : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (installed ? " installed" : " not installed"));
      GameFixture fx;  // fresh context and folder per case
      cdn.clear_faults();
      cdn.publish(v1);
      if (installed) {
        fx.install(v1);
        block_on(check_game_guarded(fx.ctx, false));
        ASSERT_EQ(game_state_copy(*fx.ctx)["status"], "ready") << game_state_copy(*fx.ctx).dump();
      }
      // Short only for the faulty exchange: the set-up check above runs with
      // the ordinary limit, however slow the build (a sanitizer's) makes it.
      if (c.request_limit) fx.ctx->timings.request_limit = *c.request_limit;
      set_game_state(
          *fx.ctx,
          {{"remoteVersion", "9.9"}, {"download", {{"files", 7}, {"bytes", 70}}}, {"obsolete", 5}});
      {
        std::lock_guard lk(fx.ctx->pending_mu);
        fx.ctx->pending = std::vector<FileEntry>{};
      }
      c.arrange();
      cdn.clear_log();
      fx.sink->clear();
      {
        test::ScopedEnv base("VDM_CDN", (c.base.empty() ? cdn.base() : c.base).c_str());
        block_on(check_game_guarded(fx.ctx, false));
      }
      auto s = game_state_copy(*fx.ctx);
      EXPECT_EQ(fx.sink->statuses(),
                (std::vector<std::string>{"checking", installed ? "ready" : "error"}));
      EXPECT_EQ(s["offline"], true);
      EXPECT_EQ(s["localVersion"], installed ? json("1.0.0") : json(nullptr));
      EXPECT_EQ(s["remoteVersion"], "9.9");
      EXPECT_EQ(s["obsolete"], 5);
      EXPECT_EQ(s["download"], (json{{"files", 7}, {"bytes", 70}}));
      if (installed) {
        EXPECT_EQ(s["error"], nullptr);
      } else {
        EXPECT_EQ(s["error"]["code"], "offline");
        ASSERT_TRUE(s["error"]["message"].is_string());
        EXPECT_FALSE(s["error"]["message"].get<std::string>().empty());
        if (c.message) {
          auto logged = cdn.log("/client/latest.json");
          ASSERT_FALSE(logged.empty());
          EXPECT_EQ(s["error"]["message"],
                    c.message(cdn.base() + "/client/latest.json?" + logged[0].query));
        }
      }
      std::lock_guard lk(fx.ctx->pending_mu);
      EXPECT_TRUE(fx.ctx->pending && fx.ctx->pending->empty()) << "stores untouched";
    }
  }
}

// Unusable manifests fail the check before anything is verified or stored.
TEST_F(CheckTest, BadManifests) {
  const std::string ok_file = R"({"p":"a","s":1,"h":"00","c":1})";
  struct Case {
    std::string manifest;
    std::string message;
  };
  std::vector<Case> cases = {
      {R"({"version":"1","exe":"a","files":[]})", "manifesto sem arquivos"},
      {R"({"version":"1","exe":"","files":[)" + ok_file + "]}", "manifesto sem arquivos"},
      {R"({"version":"1","exe":"a","files":[)" + ok_file +
           R"(,{"p":"../x","s":1,"h":"00","c":1},{"p":"/abs","s":1,"h":"00","c":1}]})",
       "caminho invalido no manifesto: ../x"},
      {R"({"version":"1","exe":"a","files":[{"p":"C:evil","s":1,"h":"00","c":1}]})",
       "caminho invalido no manifesto: C:evil"},
      {R"({"version":"1","exe":"a","files":[{"p":"/etc/passwd","s":1,"h":"00","c":1}]})",
       "caminho invalido no manifesto: /etc/passwd"},
      // The launcher's own folder is not the release's: a file there would
      // overwrite the index.
      {R"({"version":"1","exe":"a","files":[)" + ok_file +
           R"(,{"p":".vdmlauncher/installed.json","s":1,"h":"00","c":1}]})",
       "caminho invalido no manifesto: .vdmlauncher/installed.json"},
      {R"({"version":"1","exe":"a","files":[{"p":".VdmLauncher\\parts","s":1,"h":"00","c":1}]})",
       "caminho invalido no manifesto: .VdmLauncher\\parts"},
      // One file twice with different contents: no folder can match both.
      {R"({"version":"1","exe":"a","files":[)" + ok_file +
           R"(,{"p":"data/b.bin","s":1,"h":"11","c":1},{"p":"data/b.bin","s":1,"h":"22","c":1}]})",
       "caminho repetido no manifesto com conteudo diferente: data/b.bin e data/b.bin"},
      {R"({"version":"1","exe":"a","files":[)" + ok_file +
           R"(,{"p":"data/b.bin","s":1,"h":"11","c":1},{"p":"data\\b.bin","s":2,"h":"11","c":2}]})",
       "caminho repetido no manifesto com conteudo diferente: data/b.bin e data\\b.bin"},
      // A file that is also a folder: the update would end "Not a directory".
      {R"({"version":"1","exe":"a","files":[)" + ok_file +
           R"(,{"p":"data/b.bin","s":1,"h":"11","c":1},{"p":"data/b.bin/inner","s":1,"h":"22","c":1}]})",
       "caminho do manifesto e arquivo e pasta: data/b.bin e data/b.bin/inner"},
      {R"({"version":"1","exe":"a","files":[{"p":"a/x","s":1,"h":"11","c":1},)" + ok_file + "]}",
       "caminho do manifesto e arquivo e pasta: a e a/x"},
  };
  g.write("a", "x");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.manifest);
    cdn.put("/client/latest.json", R"({"manifest":"m.json"})");
    cdn.put("/client/m.json", c.manifest);
    g.sink->clear();
    run();
    EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "error"}));
    auto s = state();
    EXPECT_EQ(s["error"], (json{{"code", "bad-manifest"}, {"message", c.message}}));
    EXPECT_EQ(s["progress"], nullptr);
    EXPECT_FALSE(pending());
    EXPECT_FALSE(manifest());
    EXPECT_EQ(g.index_text(), "") << "no verification ran";
  }
}

// A pause during the digests ends the check as "idle" and keeps what the
// last completed check stored.
TEST_F(CheckTest, PauseDuringDigestsGivesIdle) {
  auto v1 = release({{"bin/game", std::string(2 << 20, 'g')}, {"data/x", "x"}});
  cdn.publish(v1);
  g.install(v1);
  {
    std::lock_guard lk(g.ctx->pending_mu);
    g.ctx->pending = std::vector<FileEntry>{v1.files[1]};
  }
  g.ctx->pause_requested->store(true);  // cleared by the guard as the check starts
  auto pause = g.ctx->pause_requested;
  g.sink->set_hook([pause](const test::RecordedEvent& e) {
    const auto& p = e.payload;
    if (p["progress"].is_object() && p["progress"].contains("file")) pause->store(true);
  });
  run();
  auto st = statuses();
  ASSERT_GE(st.size(), 3u);
  EXPECT_EQ(st.back(), "idle");
  EXPECT_EQ(g.sink->payloads("game:state").back()["progress"], nullptr);
  ASSERT_TRUE(pending());
  EXPECT_EQ(pending()->size(), 1u) << "old pending list kept";
  EXPECT_FALSE(manifest());
  EXPECT_EQ(g.index_text(), "");
  EXPECT_FALSE(g.ctx->is_busy.load());
}

// A pause asked for while nothing is digested does not stop the check.
TEST_F(CheckTest, PauseWithNothingToDigestDoesNotStop) {
  installed_v1();
  auto pause = g.ctx->pause_requested;
  g.sink->set_hook([pause](const test::RecordedEvent& e) {
    if (e.payload["status"] == "checking") pause->store(true);
  });
  run();
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "ready"}));
  EXPECT_TRUE(pause->load()) << "stays set for the next run";
}

// The busy guard: a check while another operation runs changes nothing; two
// checks started together run once.
TEST_F(CheckTest, BusyGuard) {
  cdn.publish(release(kV1));
  g.ctx->is_busy.store(true);
  g.ctx->pause_requested->store(true);
  run();
  EXPECT_EQ(g.sink->size(), 0u);
  EXPECT_TRUE(g.ctx->pause_requested->load()) << "pause untouched";
  EXPECT_TRUE(g.ctx->is_busy.load());
  g.ctx->is_busy.store(false);

  cdn.fault("/client/latest.json", {.delay = std::chrono::milliseconds(200)});
  auto check = [](std::shared_ptr<GameContext> ctx) -> asio::awaitable<Unit> {
    co_await check_game_guarded(ctx, false);
    co_return Unit{};
  };
  auto a = spawn_joinable(check(g.ctx));
  auto b = spawn_joinable(check(g.ctx));
  block_on([](auto a, auto b) -> asio::awaitable<void> {
    (void)co_await a.join();
    (void)co_await b.join();
  }(a, b));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"checking", "needs-install"}));
  EXPECT_EQ(cdn.requests("/client/latest.json"), 1u);
  EXPECT_FALSE(g.ctx->is_busy.load());
}

}  // namespace
}  // namespace vdm
