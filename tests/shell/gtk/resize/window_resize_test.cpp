// The frameless window is resized by dragging its edges and corners, under a
// real window manager (openbox) on a virtual X server, with the pointer driven
// by xdotool; a drag below the minimum size stops at 1100x640.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/cdn_fixture.hpp"
#include "support/test_env.hpp"
#include "support/x_session.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using xsession::Child;
using xsession::wait_for;
using Geometry = xsession::XServer::Geometry;

// A press on one border (the fraction of the window's width and height where
// it lands, pulled 2 px inside the window at an edge), moved by dx, dy.
struct Drag {
  const char* what;
  double fx, fy;
  int dx, dy;
  Geometry (*expected)(const Geometry& before);
};

std::string describe(const Geometry& g) {
  return std::to_string(g.width) + "x" + std::to_string(g.height) + "+" + std::to_string(g.x) +
         "+" + std::to_string(g.y);
}

class WindowResize : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!xs_.ok()) GTEST_SKIP() << "no virtual X server";
    env_ = xsession::launcher_env(tmp_.path(), xs_.display(), cdn_.base());
    wm_ = xs_.start_window_manager(env_, tmp_ / "openbox.log");
    ASSERT_TRUE(wm_) << test::read_file(tmp_ / "openbox.log");
  }

  void TearDown() override {
    if (launcher_) {
      launcher_->signal(SIGTERM);
      launcher_->wait_for(10s);
    }
  }

  std::string log() { return test::read_file(tmp_ / "launcher.log"); }

  void xdotool(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    xs_.x(args);
  }

  // Presses on the border, moves the pointer until the window manager has
  // given the window the size it is expected to reach, releases. The move is
  // sent again while waiting: the window manager takes the pointer over only
  // once it has read the window's request, and a motion that comes before
  // that is the window's, not the drag's.
  Geometry drag(const std::string& id, const Drag& d) {
    Geometry before = xs_.geometry(id);
    int px = before.x + static_cast<int>(d.fx * (before.width - 1));
    int py = before.y + static_cast<int>(d.fy * (before.height - 1));
    px += d.fx == 0 ? 2 : d.fx == 1 ? -2 : 0;
    py += d.fy == 0 ? 2 : d.fy == 1 ? -2 : 0;
    Geometry want = d.expected(before);
    xdotool({"mousemove", std::to_string(px), std::to_string(py)});
    xdotool({"mousedown", "1"});
    std::string tx = std::to_string(px + d.dx), ty = std::to_string(py + d.dy);
    std::string nx = std::to_string(px + d.dx - (d.dx < 0 ? -1 : 1));
    bool reached = wait_for(
        [&] {
          xdotool({"mousemove", nx, ty});
          xdotool({"mousemove", tx, ty});
          return xs_.geometry(id) == want;
        },
        20s);
    xdotool({"mouseup", "1"});
    EXPECT_TRUE(reached) << d.what << ": from " << describe(before) << " expected "
                         << describe(want) << ", got " << describe(xs_.geometry(id));
    return want;
  }

  xsession::XServer xs_;
  test::TempDir tmp_;
  test::CdnFixture cdn_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> wm_;
  std::unique_ptr<Child> launcher_;
};

TEST_F(WindowResize, EdgesAndCornersResizeTheWindowDownToItsMinimum) {
  launcher_ = std::make_unique<Child>(std::vector<std::string>{VDM_LAUNCHER_EXE},
                                      xsession::session_options(env_, tmp_ / "launcher.log"));
  std::string id;
  ASSERT_TRUE(wait_for([&] { return !(id = xs_.mapped_window("Veldmoor")).empty(); }, 30s))
      << log();
  ASSERT_TRUE(wait_for([&] { return xs_.geometry(id).width == 1280; }, 10s)) << log();

  const Drag drags[] = {
      {"right edge", 1, 0.5, 100, 0,
       [](const Geometry& g) { return Geometry{g.x, g.y, g.width + 100, g.height}; }},
      {"bottom edge", 0.5, 1, 0, 60,
       [](const Geometry& g) { return Geometry{g.x, g.y, g.width, g.height + 60}; }},
      {"left edge", 0, 0.5, -40, 0,
       [](const Geometry& g) { return Geometry{g.x - 40, g.y, g.width + 40, g.height}; }},
      {"bottom-right corner", 1, 1, -80, -40,
       [](const Geometry& g) { return Geometry{g.x, g.y, g.width - 80, g.height - 40}; }},
      {"top-left corner, past the minimum", 0, 0, 1000, 1000,
       [](const Geometry& g) {
         return Geometry{g.x + g.width - 1100, g.y + g.height - 640, 1100, 640};
       }},
  };
  for (const Drag& d : drags) drag(id, d);
  EXPECT_EQ(describe(xs_.geometry(id)).substr(0, 8), "1100x640");
}

}  // namespace
}  // namespace vdm
