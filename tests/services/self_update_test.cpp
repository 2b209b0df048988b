// The launcher update check over https (a test CA handed to the updater's
// client), with packages signed by the real minisign tool.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

// Faults are written with designated initializers; GCC 12 warns about the
// members they leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "async/runtime.hpp"
#include "services/self_update.hpp"
#include "support/bombs.hpp"
#include "support/cdn_fixture.hpp"
#include "support/recording_sink.hpp"
#include "support/services_support.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

const std::string kPackage = "MZ" + std::string(100000, '\x5a');

// Records "self:state" payloads with the moment they went out.
class TimedSink final : public EventSink {
 public:
  void emit(std::string_view name, const json& payload) override {
    std::lock_guard lk(mu);
    if (name == "self:state") records.push_back({std::chrono::steady_clock::now(), payload});
  }
  std::vector<std::string> statuses() {
    std::lock_guard lk(mu);
    std::vector<std::string> out;
    for (auto& r : records) out.push_back(r.second.value("status", ""));
    return out;
  }
  std::mutex mu;
  std::vector<std::pair<std::chrono::steady_clock::time_point, json>> records;
};

struct UpdateFixture : ::testing::Test {
  test::CdnFixture cdn;
  test::TlsFront tls{cdn.port()};
  std::shared_ptr<SelfUpdate> su = std::make_shared<SelfUpdate>();
  std::shared_ptr<TimedSink> sink = std::make_shared<TimedSink>();
  UpdaterOptions options;

  UpdateFixture() {
    options.endpoint = tls.base() + "/launcher/latest.json";
    options.public_key = test::public_key_b64();
    options.current_version = "1.0.2";
    options.document_timeout = 5000ms;  // cases about the limits shorten them
    options.read_timeout = 5000ms;
    options.ca_file = test::TlsFront::ca_file();
  }

  std::string package_url() const { return tls.base() + "/launcher/pkg.exe"; }

  // Serves a release document announcing `version` with the package signed
  // for `signed_for`.
  void publish(const std::string& version, const std::string& signed_for = "",
               const std::string& key = "nsis") {
    std::string sig = test::minisign_sign(
        kPackage, "timestamp:1\tversion:" + (signed_for.empty() ? version : signed_for));
    json doc = {{"version", version},
                {"pub_date", "2026-12-09T20:00:00Z"},
                {"notes", "n"},
                {"platforms",
                 {{key == "nsis" ? "windows-x86_64-nsis" : key,
                   {{"url", package_url()}, {"signature", sig}}}}}};
    cdn.put("/launcher/latest.json", doc.dump(), "application/json");
    cdn.put("/launcher/pkg.exe", kPackage);
  }

  void check() { block_on(check_self_update(su, sink, options)); }
  json state() {
    std::lock_guard lk(su->self_state_mu);
    return su->self_state;
  }
  bool kept() {
    std::lock_guard lk(su->pending_mu);
    return su->pending_update.has_value();
  }
};

TEST_F(UpdateFixture, NewerReleaseIsDownloadedVerifiedAndKept) {
  publish("v1.0.3");
  check();
  EXPECT_EQ(sink->statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
  EXPECT_EQ(
      sink->records[1].second,
      json({{"status", "downloading"}, {"next", "1.0.3"}, {"percent", 0}, {"version", "1.0.2"}}));
  EXPECT_EQ(state(),
            json({{"status", "ready"}, {"next", "1.0.3"}, {"percent", 100}, {"version", "1.0.2"}}));
  ASSERT_TRUE(kept());
  EXPECT_EQ(su->pending_update->package, kPackage);
  EXPECT_EQ(su->pending_update->version, "1.0.3");
  EXPECT_EQ(su->pending_update->url, package_url());
  EXPECT_FALSE(su->self_check_running.load());

  auto doc = cdn.log("/launcher/latest.json").at(0);
  EXPECT_EQ(doc.header("accept"), "application/json");
  EXPECT_EQ(doc.header("user-agent"), updater_user_agent());
  EXPECT_NE(updater_user_agent(), config::kUserAgent);
  EXPECT_TRUE(doc.query.empty());
  EXPECT_EQ(cdn.log("/launcher/pkg.exe").at(0).header("accept"), "application/octet-stream");

  // While the package waits, a check does nothing at all.
  sink->records.clear();
  check();
  EXPECT_TRUE(sink->records.empty());
  EXPECT_EQ(cdn.requests("/launcher/latest.json"), 1u);
}

TEST_F(UpdateFixture, VersionRuleAndPlatformChoice) {
  struct Case {
    std::string running, release, key;
    std::string status;
  } cases[] = {
      {"1.0.2", "1.0.2", "none", "latest"},  // no package for any key: not even looked at
      {"1.0.2", "1.0.1", "none", "latest"},       {"1.0.3", "1.0.3-beta.1", "none", "latest"},
      {"1.0.2", "1.0.3-beta.1", "nsis", "ready"}, {"1.0.2", "1.0.3", "windows-x86_64", "ready"},
      {"1.0.2", "1.0.3", "none", "error"},
  };
  for (const auto& c : cases) {
    su = std::make_shared<SelfUpdate>();
    options.current_version = c.running;
    publish(c.release, "", c.key);
    check();
    EXPECT_EQ(state()["status"], c.status) << c.running << " → " << c.release << " / " << c.key;
    if (c.status == "error") {
      EXPECT_EQ(state()["error"],
                "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` "
                "were found in "
                "the response `platforms` object");
    }
  }
}

TEST_F(UpdateFixture, FailuresEndInOneErrorRecord) {
  struct Case {
    const char* what;
    std::function<void()> setup;
    std::string error;  // prefix
  } cases[] = {
      {"204", [&] { cdn.fault("/launcher/latest.json", {.status = 204}); }, ""},
      {"304", [&] { cdn.fault("/launcher/latest.json", {.status = 304}); },
       "Could not fetch a valid release JSON from the remote"},
      {"404", [&] { cdn.fault("/launcher/latest.json", {.status = 404}); },
       "Could not fetch a valid release JSON from the remote"},
      {"not JSON", [&] { cdn.put("/launcher/latest.json", "<html>"); }, ""},
      {"missing url",
       [&] { cdn.put("/launcher/latest.json", R"({"version":"1.0.3","signature":"x"})"); },
       "the `url` field was not set on the updater response"},
      {"bad pub_date",
       [&] {
         cdn.put(
             "/launcher/latest.json",
             R"({"version":"1.0.3","pub_date":"yesterday","url":"https://a/b","signature":"x"})");
       },
       "invalid value for `pub_date`: "},
      {"repeated key",
       [&] { cdn.put("/launcher/latest.json", R"({"version":"1.0.3","version":"1.0.4"})"); }, ""},
      {"package 404",
       [&] {
         publish("1.0.3");
         cdn.fault("/launcher/pkg.exe", {.status = 404});
       },
       "Download request failed with status: 404 Not Found"},
      {"package cut off",
       [&] {
         publish("1.0.3");
         cdn.fault("/launcher/pkg.exe", {.cut_after = 5000});
       },
       ""},
      {"package stalls",
       [&] {
         publish("1.0.3");
         options.read_timeout = 300ms;
         cdn.fault("/launcher/pkg.exe", {.stall = 5000ms, .stall_after = 1000});
       },
       ""},
      {"document too slow",
       [&] {
         publish("1.0.3");
         options.document_timeout = 300ms;
         cdn.fault("/launcher/latest.json", {.delay = 5000ms});
       },
       ""},
      {"signed for another version", [&] { publish("1.0.3", "1.0.4"); },
       "The update was signed for version 1.0.4 but the update endpoint announced version 1.0.3."},
      {"tampered package",
       [&] {
         publish("1.0.3");
         cdn.put("/launcher/pkg.exe", kPackage + "!");
       },
       "The signature verification failed"},
      {"other key",
       [&] {
         publish("1.0.3");
         options.public_key = test::public_key_b64("other");
       },
       "The signature was created with a different key than the one provided"},
      {"release document bomb",
       [&] {
         static const std::string bomb =
             test::gzip_bomb(R"({"version":"1.0.2"})", test::kGiB);  // "latest", but 1 GiB
         cdn.put("/launcher/latest.json", bomb);
         cdn.fault("/launcher/latest.json", {.content_encoding = "gzip"});
       },
       "the body is larger than 1048576 bytes"},
      // The package cases come last: their handlers stay in place.
      {"endless package",
       [&] {
         publish("1.0.3");
         options.max_package = 1 << 20;
         cdn.handle("/launcher/pkg.exe", [](const httplib::Request&, httplib::Response& res) {
           res.set_chunked_content_provider("application/octet-stream",
                                            [](std::size_t, httplib::DataSink& out) {
                                              static const std::string block(64 * 1024, 'z');
                                              return out.write(block.data(), block.size());
                                            });
         });
       },
       "the body is larger than 1048576 bytes"},
      {"trickling package",
       [&] {
         publish("1.0.3");
         options.package_timeout = 500ms;
         // One byte at a time, each well within the read timeout.
         cdn.handle("/launcher/pkg.exe", [](const httplib::Request&, httplib::Response& res) {
           res.set_chunked_content_provider("application/octet-stream",
                                            [](std::size_t, httplib::DataSink& out) {
                                              std::this_thread::sleep_for(20ms);
                                              return out.write("z", 1);
                                            });
         });
       },
       "Operation timed out after"},
  };
  test::TempDir downloads;
  options.temp_dir = downloads.path().string();
  for (const auto& c : cases) {
    su = std::make_shared<SelfUpdate>();
    sink->records.clear();
    cdn.clear_faults();
    options.public_key = test::public_key_b64();
    options.document_timeout = options.read_timeout = 5000ms;
    options.max_package = UpdaterOptions{}.max_package;
    options.package_timeout = UpdaterOptions{}.package_timeout;
    cdn.put("/launcher/latest.json", "{}");
    c.setup();
    check();
    json st = state();
    EXPECT_FALSE(kept()) << c.what;
    EXPECT_FALSE(su->self_check_running.load()) << c.what;
    if (std::string(c.what) == "204") {
      EXPECT_EQ(st["status"], "latest");
      continue;
    }
    ASSERT_EQ(st["status"], "error") << c.what;
    EXPECT_FALSE(st["error"].get<std::string>().empty()) << c.what;
    EXPECT_EQ(st["error"].get<std::string>().substr(0, c.error.size()), c.error)
        << c.what << ": " << st["error"];
    EXPECT_EQ(sink->statuses().back(), "error");
    EXPECT_EQ(sink->statuses().front(), "checking");
    // Whatever the end, the download's folder is gone.
    EXPECT_TRUE(std::filesystem::is_empty(downloads.path())) << c.what;
  }
}

TEST_F(UpdateFixture, OnlyHttpsEndpoints) {
  cdn.put("/launcher/latest.json", "{}");
  options.endpoint.reset();  // derived from the CDN base, as the launcher does
  test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
  check();
  EXPECT_EQ(state()["error"],
            "The configured updater endpoint must use a secure protocol like `https`.");
  EXPECT_EQ(cdn.requests("/launcher/latest.json"), 0u);

  // An address that does not parse gives the URL parser's message, cut at
  // 300 characters (characters, not bytes).
  options.endpoint = "https://exa mple/" + std::string(400 * 2, '\0');
  for (std::size_t i = 0; i < 400; ++i) (*options.endpoint).replace(17 + 2 * i, 2, "\xC3\xA9");
  check();
  std::string err = state()["error"];
  EXPECT_NE(err.find("exa mple"), std::string::npos) << err;
  std::size_t chars = 0;
  for (unsigned char c : err) chars += (c & 0xC0) != 0x80;
  EXPECT_EQ(chars, 300u);
}

// The package comes in chunks with no Content-Length, so percent stays 0.
// With an interval longer than any run no progress record goes out between
// "downloading" and "ready"; with none, the same chunks give several.
// A run may be pointed at an update channel of its own (the demo's): the
// address from VDM_UPDATE_URL, still https only, trusted through the CA file
// VDM_UPDATE_CA names; without that file the channel's certificate fails.
TEST_F(UpdateFixture, AnOwnChannelFromTheEnvironmentStaysHttps) {
  publish("1.0.2");
  options.endpoint.reset();
  options.ca_file.clear();
  struct Case {
    std::string url;
    const char* ca;  // null: VDM_UPDATE_CA unset
    std::string status;
  };
  const std::string ca = test::TlsFront::ca_file();
  const Case cases[] = {
      {tls.base() + "/launcher/latest.json", ca.c_str(), "latest"},
      {cdn.base() + "/launcher/latest.json", ca.c_str(), "error"},
      {tls.base() + "/launcher/latest.json", nullptr, "error"},
  };
  for (const auto& c : cases) {
    su = std::make_shared<SelfUpdate>();
    test::ScopedEnv url(kUpdateUrlVar, c.url.c_str());
    test::ScopedEnv trust(kUpdateCaVar, c.ca);
    check();
    EXPECT_EQ(state()["status"], c.status) << c.url << " " << (c.ca ? "with" : "without") << " CA";
  }
  EXPECT_EQ(cdn.requests("/launcher/latest.json"), 1u);  // only the trusted https one arrived
}

TEST_F(UpdateFixture, ProgressIsThrottledAndNeedsAPlainLength) {
  publish("1.0.3");
  cdn.handle("/launcher/pkg.exe", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [](size_t off, httplib::DataSink& sink) {
          if (off >= kPackage.size()) {
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(25ms);  // a slow server, not a wait
          std::size_t n = std::min<std::size_t>(8000, kPackage.size() - off);
          return sink.write(kPackage.data() + off, n);
        });
  });
  struct Case {
    std::chrono::milliseconds interval;
    bool throttled;
  };
  for (const Case& c : {Case{1h, true}, Case{0ms, false}}) {
    SCOPED_TRACE(c.interval.count());
    sink = std::make_shared<TimedSink>();
    su = std::make_shared<SelfUpdate>();
    options.progress_interval = c.interval;
    check();
    ASSERT_EQ(sink->statuses().back(), "ready");
    std::size_t downloading = 0;
    for (auto& [t, p] : sink->records) {
      if (p["status"] != "downloading") continue;
      EXPECT_EQ(p["percent"], 0);
      ++downloading;
    }
    if (c.throttled)
      EXPECT_EQ(downloading, 1u);
    else
      EXPECT_GE(downloading, 2u);
  }
}

TEST_F(UpdateFixture, PercentFollowsContentLength) {
  options.progress_interval = 0ms;
  publish("1.0.3");
  check();
  ASSERT_EQ(state()["status"], "ready");
  std::vector<int> percents;
  for (auto& [t, p] : sink->records)
    if (p["status"] == "downloading") percents.push_back(p["percent"]);
  ASSERT_GE(percents.size(), 2u);
  EXPECT_TRUE(std::is_sorted(percents.begin(), percents.end()));
  EXPECT_GT(percents.back(), 0);
  EXPECT_LE(percents.back(), 100);
}

TEST_F(UpdateFixture, ASecondCheckWhileOneRunsReturnsAtOnce) {
  publish("1.0.3");
  // The package is held until the test lets it go, so the first check is
  // still running however slowly the second one gets going.
  std::promise<void> gate;
  std::shared_future<void> released = gate.get_future().share();
  cdn.handle("/launcher/pkg.exe", [released](const httplib::Request&, httplib::Response& res) {
    released.wait();
    res.set_content(kPackage, "application/octet-stream");
  });
  std::thread first([&] { block_on(self_check_task(su, sink, options)); });
  // Waits for the first check to start instead of guessing how long a thread
  // takes to get going (seconds in a sanitizer build on a loaded machine).
  while (!su->self_check_running.load()) std::this_thread::yield();
  check();  // returns without any record: the statuses below are the first check's
  gate.set_value();
  first.join();
  EXPECT_EQ(sink->statuses(), (std::vector<std::string>{"checking", "downloading", "ready"}));
}

// Another launcher (its own runtime folder, the same TMPDIR) starts while a
// package downloads: its clean-up leaves the live download's folder alone.
TEST_F(UpdateFixture, ALiveDownloadSurvivesAnotherLaunchersCleanUp) {
  publish("1.0.3");
  test::TempDir downloads;
  options.temp_dir = downloads.path().string();
  // Half the package goes out, then the body waits for the clean-up to end.
  std::promise<void> reached, gate;
  std::shared_future<void> released = gate.get_future().share();
  cdn.handle("/launcher/pkg.exe", [&reached, released](const httplib::Request&,
                                                       httplib::Response& res) {
    res.set_chunked_content_provider(
        "application/octet-stream", [&reached, released](std::size_t offset, httplib::DataSink& out) {
          const std::size_t half = kPackage.size() / 2;
          if (offset == 0) return out.write(kPackage.data(), half);
          reached.set_value();
          if (released.wait_for(30s) != std::future_status::ready) return false;
          out.write(kPackage.data() + half, kPackage.size() - half);
          out.done();
          return true;
        });
  });
  std::thread first([&] { check(); });
  ASSERT_EQ(reached.get_future().wait_for(30s), std::future_status::ready);
  remove_installer_leftovers(downloads.path().string());
  EXPECT_FALSE(std::filesystem::is_empty(downloads.path()));
  gate.set_value();
  first.join();
  EXPECT_EQ(state()["status"], "ready") << state().dump();
  ASSERT_TRUE(kept());
  EXPECT_EQ(su->pending_update->package, kPackage);
  EXPECT_TRUE(std::filesystem::is_empty(downloads.path()));
}

// The clean-up skips a package folder whose lock another process holds and
// removes one nobody holds; once the holder has gone, its folder goes too.
TEST(DownloadFolderLock, CleanUpSkipsAHeldFolderAndRemovesAStaleOne) {
  test::TempDir tmp;
  const std::string product = config::kProductName;
  const auto live = tmp / (product + "-package-L1v3aa");
  const auto stale = tmp / (product + "-package-St4leb");
  for (const auto& d : {live, stale}) {
    std::filesystem::create_directory(d);
    test::write_file(d / "package", "bytes");
  }
  int ready[2], quit[2];
  ASSERT_EQ(pipe(ready), 0);
  ASSERT_EQ(pipe(quit), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Only system calls here: the test process has threads.
    int fd = open(live.c_str(), O_RDONLY | O_DIRECTORY);
    char c = (fd >= 0 && flock(fd, LOCK_EX) == 0) ? 'y' : 'n';
    if (write(ready[1], &c, 1) != 1) _exit(1);
    (void)!read(quit[0], &c, 1);
    _exit(0);
  }
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_FALSE(FolderLock::try_take(live));
  remove_installer_leftovers(tmp.path().string());
  EXPECT_EQ(test::read_file(live / "package"), "bytes");
  EXPECT_FALSE(std::filesystem::exists(stale));

  ASSERT_EQ(write(quit[1], "q", 1), 1);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  for (int fd : {ready[0], ready[1], quit[0], quit[1]}) close(fd);
  remove_installer_leftovers(tmp.path().string());
  EXPECT_FALSE(std::filesystem::exists(live));
}

TEST(SelfState, MergesObjectPatchesAndEmitsTheWholeRecord) {
  SelfUpdate su;
  test::RecordingSink sink;
  set_self_state(su, sink, {{"status", "error"}, {"error", "x"}});
  set_self_state(su, sink, {{"status", "checking"}});
  set_self_state(su, sink, json::array({1}));
  auto p = sink.payloads("self:state");
  ASSERT_EQ(p.size(), 3u);
  EXPECT_EQ(p[1], json({{"status", "checking"}, {"error", "x"}, {"version", config::kVersion}}));
  EXPECT_EQ(p[2], p[1]);
}

}  // namespace
}  // namespace vdm
