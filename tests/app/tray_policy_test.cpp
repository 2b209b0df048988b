/*
 * Tests the tray and main-window policy with a recording desktop and a fake shell: the fixed menu,
 * the handlers build_tray registers, and what menu ids, icon events and close requests do. Their
 * effect is read from the window operations and exit codes the shell records. Quitting sets the
 * shared quitting flag and the pause request, then exits with 0. A close request follows
 * closeToTray until quitting is set; after that, every close goes through.
 */
#include <gtest/gtest.h>

#include "app/tray.hpp"
#include "support/fake_shell.hpp"
#include "support/recording_desktop.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using test::RecordingDesktop;
using test::TempDir;
using Ev = TrayIconEvent;

// SetUp puts the recording desktop into the app, so the handlers build_tray registers are kept
// where a test can call them.
struct TrayFixture : ::testing::Test {
  TempDir tmp;
  test::TestApp t = test::make_test_app(tmp.path(), tmp / "game");
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  void SetUp() override { t.app->desktop = desktop; }
};

TEST(TraySpec, TheMenuOfTheTable) {
  TraySpec s = tray_spec();
  EXPECT_EQ(s.id, "main");
  EXPECT_EQ(s.tooltip, "Veldmoor");
  EXPECT_TRUE(s.use_window_icon);
  ASSERT_EQ(s.menu.size(), 5u);
  std::vector<std::pair<std::string, std::string>> items;
  // A separator is recorded as "-" with empty text, so the order of all five entries is checked as
  // plain pairs.
  for (const auto& e : s.menu) items.emplace_back(e.separator ? "-" : e.id, e.text);
  EXPECT_EQ(items,
            (std::vector<std::pair<std::string, std::string>>{{"open", "Abrir Veldmoor"},
                                                              {"play", "Jogar"},
                                                              {"check", "Procurar atualizações"},
                                                              {"-", ""},
                                                              {"quit", "Sair"}}));
}

TEST_F(TrayFixture, HandlersReachTheMenuAndIconPolicy) {
  ASSERT_TRUE(build_tray(t.app).ok());
  ASSERT_TRUE(desktop->on_menu && desktop->on_icon);
  desktop->on_menu("open");
  EXPECT_EQ(t.shell->window_ops(), (std::vector<std::string>{"unminimize", "show", "focus"}));

  t.shell->clear_window_ops();
  // Menu ids must match exactly: a different case, an empty id or a trailing space does nothing.
  for (auto id : {"Open", "", "quit "}) desktop->on_menu(id);
  EXPECT_TRUE(t.shell->window_ops().empty());
  EXPECT_TRUE(t.shell->exit_codes().empty());

  // Only the released half of a left click shows the window.
  struct Case {
    Ev e;
    bool shows;
  } cases[] = {
      {{Ev::Kind::Click, Ev::Button::Left, Ev::State::Up}, true},
      {{Ev::Kind::Click, Ev::Button::Left, Ev::State::Down}, false},
      {{Ev::Kind::Click, Ev::Button::Right, Ev::State::Up}, false},
      {{Ev::Kind::Click, Ev::Button::Middle, Ev::State::Up}, false},
      {{Ev::Kind::DoubleClick, Ev::Button::Left, Ev::State::Up}, false},
      {{Ev::Kind::Enter}, false},
      {{Ev::Kind::Move}, false},
      {{Ev::Kind::Leave}, false},
  };
  // The operations are cleared for each case, so only that event's effect is counted.
  for (const auto& c : cases) {
    t.shell->clear_window_ops();
    desktop->on_icon(c.e);
    EXPECT_EQ(!t.shell->window_ops().empty(), c.shows) << static_cast<int>(c.e.kind);
  }
}

TEST_F(TrayFixture, QuitSetsTheFlagsThenExitsWithZero) {
  on_tray_menu(t.app, "quit");
  EXPECT_TRUE(t.shared().quitting.load());
  EXPECT_TRUE(t.game().pause_requested->load());
  EXPECT_EQ(t.shell->exit_codes(), std::vector<int>{0});
}

// The fixture never sets the game to ready, so play must neither show the window nor exit.
TEST_F(TrayFixture, PlayWhileNotReadyShowsNothing) {
  on_tray_menu(t.app, "play");
  EXPECT_TRUE(t.shell->window_ops().empty());
  EXPECT_TRUE(t.shell->exit_codes().empty());
}

TEST_F(TrayFixture, CloseRequestsFollowTheClosePolicy) {
  // Returns whether the handler vetoed the close.
  auto close = [&] {
    WindowEvent e{WindowEvent::Kind::CloseRequested};
    on_main_window_event(t.app, e);
    return e.close_vetoed;
  };
  // closeToTray (the default): vetoed and hidden, the launcher goes on.
  EXPECT_TRUE(close());
  EXPECT_EQ(t.shell->window_ops(), std::vector<std::string>{"hide"});
  EXPECT_FALSE(t.shared().quitting.load());
  EXPECT_TRUE(t.shell->exit_codes().empty());

  // Other window events are left alone.
  t.shell->clear_window_ops();
  for (auto k : {WindowEvent::Kind::Resized, WindowEvent::Kind::Moved, WindowEvent::Kind::Destroyed,
                 WindowEvent::Kind::Focused, WindowEvent::Kind::ThemeChanged}) {
    WindowEvent e{k};
    on_main_window_event(t.app, e);
    EXPECT_FALSE(e.close_vetoed);
  }
  EXPECT_TRUE(t.shell->window_ops().empty());

  // closeToTray off: vetoed, then the end of the launcher with code 0.
  Settings s = t.settings();
  s.closeToTray = false;
  save_settings(*t.app->settings, s);
  // The close is still vetoed, but the launcher ends with 0 instead of hiding the window.
  EXPECT_TRUE(close());
  EXPECT_TRUE(t.shared().quitting.load());
  EXPECT_TRUE(t.game().pause_requested->load());
  EXPECT_EQ(t.shell->exit_codes(), std::vector<int>{0});
  EXPECT_TRUE(t.shell->window_ops().empty());

  // Once quitting, every close goes through, even with closeToTray back on.
  s.closeToTray = true;
  save_settings(*t.app->settings, s);
  // Once quitting is set, the close is no longer vetoed and the window is not hidden.
  EXPECT_FALSE(close());
  EXPECT_TRUE(t.shell->window_ops().empty());
  EXPECT_TRUE(t.shared().quitting.load());  // never cleared
}

}  // namespace
}  // namespace vdm
