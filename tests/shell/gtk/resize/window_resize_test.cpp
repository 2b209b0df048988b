// The frameless window under a real window manager (openbox) on a virtual X
// server, driven by xdotool: it is resized by dragging its edges and corners,
// a drag below the minimum size stops at 1100x640; hidden to the tray and
// shown again, it comes back where the player had moved it.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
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

TEST_F(WindowResize, HiddenAndShownAgainTheWindowComesBackWhereItWas) {
  auto start = [&](const char* log) {
    return std::make_unique<Child>(std::vector<std::string>{VDM_LAUNCHER_EXE},
                                   xsession::session_options(env_, tmp_ / log));
  };
  launcher_ = start("launcher.log");
  std::string id;
  ASSERT_TRUE(wait_for([&] { return !(id = xs_.mapped_window("Veldmoor")).empty(); }, 30s))
      << log();
  // Resized, then moved away from the centre, as a player does: dragging a
  // border and the top bar. GTK centres a window it shows again whenever its
  // centred place differs from the one it last asked for, so a new size is
  // what makes a lost place show.
  xdotool({"windowsize", "--sync", id, "1100", "640"});
  ASSERT_TRUE(wait_for([&] { return xs_.geometry(id).width == 1100; }, 10s)) << log();
  // A press before the page has drawn its top bar moves nothing: the drag is
  // tried again, each try a press, moves and a release, paced apart so that
  // two tries never make a double click (which maximises). Where the window
  // lands depends on where the window manager took the press, which a busy
  // machine may see a pixel off; the place that counts is the one it rests
  // at with the pointer still: the same on two readings in a row.
  Geometry at = xs_.geometry(id), moved = at;
  int px = at.x + 500, py = at.y + 20;
  auto to = [](int v) { return std::to_string(v); };
  auto far_from_start = [&](const Geometry& g) {
    return std::abs(g.x - at.x) >= 100 && std::abs(g.y - at.y) >= 60;
  };
  bool dragged = wait_for(
      [&] {
        xdotool({"mousemove", to(px), to(py), "mousedown", "1"});
        bool there = wait_for(
            [&] {
              xdotool({"mousemove", to(px - 121), to(py + 79), "mousemove", to(px - 120), to(py + 80)});
              Geometry now = xs_.geometry(id);
              bool resting = now == moved;
              moved = now;
              return resting && far_from_start(now);
            },
            2s);
        xdotool({"mouseup", "1"});
        return there;
      },
      30s);
  ASSERT_TRUE(dragged) << "from " << describe(at) << " to " << describe(moved) << "\n" << log();

  // Closed with closeToTray on, the window hides; the window manager answers
  // alt+F4 only for the window it has made active and that holds the focus.
  xdotool({"windowactivate", "--sync", id});
  ASSERT_TRUE(wait_for(
      [&] {
        return xs_.x({"xdotool", "getactivewindow"}) == id + "\n" &&
               xs_.x({"xdotool", "getwindowfocus"}) == id + "\n";
      },
      20s));
  xdotool({"key", "--clearmodifiers", "alt+F4"});
  ASSERT_TRUE(wait_for([&] { return xs_.mapped_window("Veldmoor").empty(); }, 20s)) << log();

  // A second start shows it again, as the tray's "open" does.
  auto second = start("second.log");
  auto code = second->wait_for(30s);
  ASSERT_TRUE(code.has_value()) << test::read_file(tmp_ / "second.log");
  EXPECT_EQ(*code, 0);
  ASSERT_TRUE(wait_for([&] { return !(id = xs_.mapped_window("Veldmoor")).empty(); }, 20s))
      << log();
  Geometry back;
  EXPECT_TRUE(wait_for([&] { return (back = xs_.geometry(id)) == moved; }, 10s))
      << "hidden at " << describe(moved) << ", shown at " << describe(back);
}

}  // namespace
}  // namespace vdm
