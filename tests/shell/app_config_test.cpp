#include <gtest/gtest.h>

#include "shell/app_config.hpp"

namespace vdm {
namespace {

TEST(AppConfig, WindowAndIdentity) {
  const WindowConfig& w = main_window_config();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.title, "Veldmoor");
  EXPECT_EQ(std::pair(w.width, w.height), std::pair(1280, 720));
  EXPECT_EQ(std::pair(w.min_width, w.min_height), std::pair(1100, 640));
  EXPECT_TRUE(w.center && w.resizable && w.maximizable && w.minimizable && w.closable && w.focus &&
              w.shadow);
  EXPECT_FALSE(w.decorations || w.visible || w.fullscreen || w.maximized || w.transparent ||
               w.always_on_top || w.skip_taskbar);
  EXPECT_EQ((std::array<int, 4>{w.background.r, w.background.g, w.background.b, w.background.a}),
            (std::array<int, 4>{13, 11, 10, 255}));
  EXPECT_EQ(page_start_url(), "vdm://app/index.html");
  EXPECT_EQ(app_identity().version, "1.0.2");
  EXPECT_EQ(app_identity().identifier, "com.veldmoor.launcher");
  EXPECT_EQ(autostart_args(), std::vector<std::string>{"--hidden"});
}

TEST(AppConfig, PolicyHasItsFiveDirectivesInOrder) {
  EXPECT_EQ(page_csp(),
            "default-src 'self'; img-src 'self' https: data: vdm: vdm://app; style-src 'self' "
            "'unsafe-inline'; "
            "script-src 'self'; connect-src 'self' vdm: vdm://app");
}

TEST(AppConfig, PageReachesOnlyTheFrameworkCommandsItReliesOn) {
  for (auto cmd : {"plugin:event|listen", "plugin:event|unlisten", "plugin:window|start_dragging",
                   "plugin:window|internal_toggle_maximize", "plugin:window|is_maximized",
                   "plugin:app|version"}) {
    EXPECT_TRUE(is_framework_command(cmd)) << cmd;
    EXPECT_TRUE(framework_command_granted(cmd)) << cmd;
  }
  // Window changes, the opener, the picker, the updater, the registrar, and
  // near-misses of granted names.
  for (auto cmd : {"plugin:window|minimize",
                   "plugin:window|close",
                   "plugin:window|hide",
                   "plugin:window|show",
                   "plugin:window|set_size",
                   "plugin:window|set_position",
                   "plugin:event|emit",
                   "plugin:shell|open",
                   "plugin:opener|open_url",
                   "plugin:opener|open_path",
                   "plugin:dialog|open",
                   "plugin:updater|check",
                   "plugin:updater|download_and_install",
                   "plugin:autostart|enable",
                   "plugin:autostart|disable",
                   "plugin:Event|listen",
                   "plugin:event|listen ",
                   "plugin:event|",
                   "plugin:",
                   "plugin:event|listen|x"}) {
    EXPECT_TRUE(is_framework_command(cmd)) << cmd;
    EXPECT_FALSE(framework_command_granted(cmd)) << cmd;
  }
  EXPECT_NE(framework_refusal_text("plugin:window|minimize").find("plugin:window|minimize"),
            std::string::npos);
  // The application's own commands are not framework commands.
  for (auto cmd : {"init", "win_minimize", "Plugin:event|listen", " plugin:event|listen"})
    EXPECT_FALSE(is_framework_command(cmd)) << cmd;
}

}  // namespace
}  // namespace vdm
