// The real launcher under a virtual X server, against the loopback CDN: the
// page loads and calls init (seen as the content request of the feed command
// the page sends beside it), "--hidden" keeps the window unmapped, a second start
// hands over and raises the window, SIGTERM ends with code 0.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/cdn_fixture.hpp"
#include "support/test_env.hpp"
#include "support/x_session.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using xsession::Child;
using xsession::Clock;
using xsession::wait_for;

class LauncherSmoke : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xs_.ok()) GTEST_SKIP() << "no virtual X server";
    env_ = xsession::launcher_env(tmp_.path(), xs_.display(), cdn_.base());
  }

  Child start(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv{VDM_LAUNCHER_EXE};
    argv.insert(argv.end(), extra.begin(), extra.end());
    return Child(argv, xsession::session_options(env_, tmp_ / "launcher.log"));
  }

  // The page sends the feed command right after init; like init, it is
  // handled only once the setup step has returned to the event loop.
  bool page_called_init(std::chrono::milliseconds limit = 30s) {
    return wait_for([&] { return cdn_.requests("/launcher/content.json") > 0; }, limit);
  }

  std::string log() { return test::read_file(tmp_ / "launcher.log"); }

  // The environment the launcher's descendants named `comm` started with.
  static std::vector<std::string> environments_of(pid_t root, const std::string& comm) {
    std::vector<std::string> out;
    for (pid_t pid : xsession::process_tree(root)) {
      std::filesystem::path proc = "/proc/" + std::to_string(pid);
      std::string name = test::read_file(proc / "comm");
      if (name.substr(0, name.find('\n')) == comm) out.push_back(test::read_file(proc / "environ"));
    }
    return out;
  }

  xsession::XServer xs_;
  test::TempDir tmp_;
  test::CdnFixture cdn_;
  std::vector<std::string> env_;
};

TEST_F(LauncherSmoke, ShowsThePageWhichCallsInitAndEndsWithZeroOnSigterm) {
  auto p = start();
  ASSERT_TRUE(page_called_init()) << log();
  // The web view's processes give freed paint buffers back (a fixed mmap
  // threshold), draw without the GL paths and run scripts without the
  // JIT; the page has loaded, so both have started.
  for (const char* helper : {"WebKitWebProces", "WebKitNetworkPr"}) {
    auto envs = environments_of(p.pid(), helper);
    ASSERT_EQ(envs.size(), 1u) << helper;
    std::string entries = '\0' + envs[0];  // each entry between NULs
    for (std::string want : {"GLIBC_TUNABLES=glibc.malloc.mmap_threshold=131072", "GDK_GL=disable",
                             "WEBKIT_DISABLE_DMABUF_RENDERER=1", "JSC_useJIT=false"})
      EXPECT_NE(entries.find('\0' + want + '\0'), std::string::npos) << helper << ": " << want;
  }
  EXPECT_GT(cdn_.requests("/client/latest.json"), 0u);  // the start-up task's check
  ASSERT_TRUE(wait_for([&] { return xs_.mapped("Veldmoor"); }, 30s)) << log();

  // Once the page has drawn its text (the footer's "LAUNCHER" and version,
  // read off the screen), keep a picture of the screen for people to look at.
  const std::string shot = std::string(VDM_SMOKE_OUT) + "/launcher-screenshot.png";
  auto painted = [&] {
    xs_.x({"import", "-window", "root", shot});
    return xs_.x({"tesseract", shot, "-"}).find("LAUNCHER") != std::string::npos;
  };
  EXPECT_TRUE(wait_for(painted, 60s)) << log();

  // The limits below only bound a hang: a sanitizer build on a loaded
  // machine can take many seconds to end.
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_for(60s), std::optional<int>(0)) << log();
}

TEST_F(LauncherSmoke, HiddenStartStaysUnmappedUntilASecondStartRaisesIt) {
  auto first = start({"--hidden"});
  // The page loads and runs while the window is hidden. The page's commands
  // are answered only after the setup step, which shows the window or keeps
  // it hidden, has returned to the event loop, and the loop hands its window
  // requests to the X server before the answer goes out: once init has been
  // answered and the start-up task (started last) has asked for the release,
  // a window the start showed would be mapped.
  ASSERT_TRUE(page_called_init()) << log();
  ASSERT_TRUE(wait_for([&] { return cdn_.requests("/client/latest.json") > 0; }, 30s)) << log();
  ASSERT_FALSE(xs_.windows("Veldmoor").empty());
  EXPECT_FALSE(xs_.mapped("Veldmoor"));

  auto t0 = Clock::now();
  auto second = start({"--whatever"});
  // How quickly it hands over is printed, not asserted: a loaded machine
  // can take seconds just to load the binary.
  auto code = second.wait_for(60s);
  auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0);
  ASSERT_EQ(code, std::optional<int>(0)) << log();
  std::printf("second start ended after %lld ms\n", static_cast<long long>(took.count()));
  EXPECT_TRUE(wait_for([&] { return xs_.mapped("Veldmoor"); }, 30s));
  EXPECT_EQ(first.wait_for(0ms), std::nullopt);  // the first one runs on

  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_for(60s), std::optional<int>(0));
}

}  // namespace
}  // namespace vdm
