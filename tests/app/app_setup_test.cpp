/*
 * Tests the launcher's start-up: exact detection of the "--hidden" argument, app_setup building
 * settings and shared state from the folder named by VDM_USERDATA, showing the window or leaving
 * it hidden, failing on a tray error, and a second start bringing the window forward. The fixture
 * puts a FakeShell and a RecordingDesktop into a fresh App before each test, and the fakes record
 * the window operations and handlers the tests check.
 */
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "support/fake_shell.hpp"
#include "support/recording_desktop.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using test::FakeShell;
using test::RecordingDesktop;
using test::ScopedEnv;
using test::TempDir;

// Only an argument equal to "--hidden" byte for byte counts, wherever it stands: a different case,
// a suffix, a trailing space, a single dash or a prefixed byte all leave the window shown.
TEST(HiddenStart, OnlyTheExactArgumentAnywhereKeepsTheWindowHidden) {
  struct Case {
    std::vector<std::string> args;
    bool hidden;
  } cases[] = {
      {{"/usr/bin/veldmoor-launcher"}, false},
      {{"/usr/bin/veldmoor-launcher", "--hidden"}, true},
      {{"/usr/bin/veldmoor-launcher", "--x", "--hidden", "--y"}, true},
      {{"--hidden"}, true},  // the program path counts too
      {{"prog", "--Hidden"}, false},
      {{"prog", "--hidden=1"}, false},
      {{"prog", "--hidden "}, false},
      {{"prog", "-hidden"}, false},
      {{"prog", "\xff--hidden"}, false},
  };
  // The last argument is printed with a failure to name the case that broke.
  for (const auto& c : cases) EXPECT_EQ(has_hidden_arg(c.args), c.hidden) << c.args.back();
}

struct SetupFixture : ::testing::Test {
  TempDir tmp;
  std::shared_ptr<FakeShell> shell = std::make_shared<FakeShell>();
  std::shared_ptr<RecordingDesktop> desktop = std::make_shared<RecordingDesktop>();
  AppHandle app = std::make_shared<App>();

  void SetUp() override {
    app->shell = shell;
    app->desktop = desktop;
    // No "--hidden" here, so by default setup shows the window.
    app->args = {"/opt/veldmoor-launcher"};
  }
  ~SetupFixture() override {
    // The app holds the desktop and the desktop's handler holds the app, so without this the
    // shared pointers keep each other alive after the test.
    if (desktop) desktop->window_handler = nullptr;  // it holds the handle
  }
};

TEST_F(SetupFixture, BuildsTheRecordsFromTheDataFolderAndShowsTheWindow) {
  auto data = tmp.path() / "not" / "yet" / "there";
  // The folder and its parents do not exist yet; setup has to create the whole path.
  ScopedEnv u("VDM_USERDATA", data.c_str());
  ASSERT_TRUE(app_setup(app, {.start_startup_task = false}).ok());

  EXPECT_TRUE(std::filesystem::is_directory(data));
  EXPECT_FALSE(std::filesystem::exists(data / "settings.json"));  // nothing written back
  ASSERT_TRUE(app->settings && app->shared);
  EXPECT_EQ(app->settings->path, data / "settings.json");
  EXPECT_EQ(app->settings->current, default_settings());
  EXPECT_EQ(app->shared->data_dir, data);
  EXPECT_TRUE(app->shared->last_content.is_null());
  EXPECT_FALSE(app->shared->quitting.load());
  EXPECT_EQ(app->shared->running_clients.load(), 0u);
  EXPECT_EQ(app->shared->self_update.self_state,
            (nlohmann::json{{"status", "idle"}, {"version", "1.0.2"}}));

  auto& ctx = *app->shared->game_context;
  EXPECT_EQ(ctx.state, (nlohmann::json{{"status", "idle"}}));
  EXPECT_FALSE(ctx.pause_requested->load());
  EXPECT_FALSE(ctx.is_busy.load());
  ASSERT_TRUE(ctx.http_client && app->shared->http_client);
  EXPECT_NE(ctx.http_client, app->shared->http_client);  // two clients, nothing shared
  EXPECT_EQ(ctx.app_handle, std::static_pointer_cast<EventSink>(shell));

  // The engine reads the folder anew at every use.
  Settings s = current_settings(*app->settings);
  // Saving after setup shows the game context reads the install folder and concurrency from the
  // current settings at each call, not from a copy taken at setup.
  s.installDir = (tmp.path() / "elsewhere").string();
  s.concurrency = 6;
  save_settings(*app->settings, s);
  EXPECT_EQ(ctx.install_target().install_dir, s.installDir);
  EXPECT_EQ(ctx.install_target().concurrency, 6u);

  // The window is restored, shown and focused, in that order.
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  EXPECT_TRUE(desktop->tray.has_value());
  EXPECT_TRUE(static_cast<bool>(desktop->window_handler));
}

TEST_F(SetupFixture, LoadsSavedSettingsAndLeavesTheWindowHiddenWhenAsked) {
  Settings saved = default_settings();
  saved.closeToTray = false;
  saved.startWithWindows = true;  // no autostart entry exists: left alone
  test::write_file(tmp / "settings.json", settings_file_text(saved));
  ScopedEnv u("VDM_USERDATA", tmp.path().c_str());
  app->args = {"/opt/veldmoor-launcher", "--hidden"};
  ASSERT_TRUE(app_setup(app, {.start_startup_task = false}).ok());
  EXPECT_EQ(current_settings(*app->settings), saved);
  // With "--hidden" no window operation runs, yet the window handler is still installed.
  EXPECT_TRUE(shell->window_ops().empty());
  EXPECT_TRUE(shell->autostart_calls().empty());
  EXPECT_TRUE(static_cast<bool>(desktop->window_handler));
}

TEST_F(SetupFixture, BrokenSettingsGiveDefaultsAndStayOnDisk) {
  test::write_file(tmp / "settings.json", "{\"closeToTray\": tru");
  ScopedEnv u("VDM_USERDATA", tmp.path().c_str());
  ASSERT_TRUE(app_setup(app, {.start_startup_task = false}).ok());
  EXPECT_EQ(current_settings(*app->settings), default_settings());
  // A file that does not parse gives defaults and is neither rewritten nor removed.
  EXPECT_EQ(test::read_file(tmp / "settings.json"), "{\"closeToTray\": tru");
}

TEST_F(SetupFixture, WithoutAWindowNothingIsShownAndNoHandlerInstalled) {
  ScopedEnv u("VDM_USERDATA", tmp.path().c_str());
  shell->set_main_window(false);
  ASSERT_TRUE(app_setup(app, {.start_startup_task = false}).ok());
  EXPECT_TRUE(shell->window_ops().empty());
  EXPECT_FALSE(static_cast<bool>(desktop->window_handler));
}

TEST_F(SetupFixture, ATrayFailureFailsTheSetup) {
  ScopedEnv u("VDM_USERDATA", tmp.path().c_str());
  desktop->tray_error = "no tray";
  auto r = app_setup(app, {.start_startup_task = false});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "no tray");
  EXPECT_TRUE(shell->window_ops().empty());  // stopped before the window step
}

TEST_F(SetupFixture, ASecondStartBringsTheWindowForward) {
  // No app_setup runs first; the "--hidden" of a second start does not keep the window hidden, and
  // with no main window nothing is done at all.
  on_second_instance(app, {"prog", "--hidden", "--whatever"}, "/somewhere");
  EXPECT_EQ(shell->window_ops(), (std::vector<std::string>{"unminimize", "show", "focus"}));
  shell->set_main_window(false);
  shell->clear_window_ops();
  on_second_instance(app, {"prog"}, "/");
  EXPECT_TRUE(shell->window_ops().empty());
}

}  // namespace
}  // namespace vdm
