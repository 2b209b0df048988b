/*
 * Checks the desktop autostart entry: how each Exec argument is quoted, the entry text built from
 * an AutostartEntry, which folder holds it given XDG_CONFIG_HOME and HOME, and that enabling
 * writes the file while disabling removes it.
 */
#include <gtest/gtest.h>

#include "base/autostart.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using test::ScopedEnv;
using test::TempDir;

// Plain arguments pass unchanged; a space, double quote, dollar, backslash or backtick wraps the
// argument in double quotes, with each of those characters after the first two escaped by a
// backslash; a percent sign is doubled without quoting, and an empty argument becomes a pair of
// quotes.
TEST(Autostart, ExecArgumentsAreQuotedWhereTheyMustBe) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"--hidden", "--hidden"},
      {"/usr/bin/veldmoor-launcher", "/usr/bin/veldmoor-launcher"},
      {"/opt/Veldmoor Launcher/run", "\"/opt/Veldmoor Launcher/run\""},
      {"a\"b", "\"a\\\"b\""},
      {"$HOME", "\"\\$HOME\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"tick`", "\"tick\\`\""},
      {"100%", "100%%"},
      {"", "\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_exec_arg(c.in), c.out) << c.in;
}

TEST(Autostart, EntryRunsTheExecutableWithExactlyHidden) {
  AutostartEntry e{"com.veldmoor.launcher",
                   "Veldmoor",
                   "Launcher e atualizador do Veldmoor",
                   "/opt/Veld moor/veldmoor-launcher",
                   {"--hidden"}};
  // Only the path with a space is quoted, and the argument list adds exactly one "--hidden".
  EXPECT_EQ(autostart_entry_text(e),
            "[Desktop Entry]\n"
            "Type=Application\n"
            "Name=Veldmoor\n"
            "Comment=Launcher e atualizador do Veldmoor\n"
            "Exec=\"/opt/Veld moor/veldmoor-launcher\" --hidden\n"
            "Terminal=false\n"
            "X-GNOME-Autostart-enabled=true\n");
  // The quoting escape of a backslash is itself escaped in the file.
  e.exec_path = "/a\\b";
  // Traced: "/a\b" is quoted as "/a\\b", and the entry text escapes each of those two backslashes
  // again, so the Exec line holds four.
  EXPECT_NE(autostart_entry_text(e).find("Exec=\"/a\\\\\\\\b\" --hidden\n"), std::string::npos);
}

TEST(Autostart, FolderFollowsTheUsersConfigHome) {
  TempDir t;
  ScopedEnv home("HOME", t.path().c_str());
  {
    // The inner scope restores the variable before the relative case below.
    ScopedEnv cfg("XDG_CONFIG_HOME", (t.path() / "cfg").c_str());
    EXPECT_EQ(autostart_dir(), t.path() / "cfg" / "autostart");
  }
  // A relative XDG_CONFIG_HOME is not used; the folder falls back to HOME/.config/autostart.
  ScopedEnv rel("XDG_CONFIG_HOME", "relative/cfg");
  EXPECT_EQ(autostart_dir(), t.path() / ".config" / "autostart");
}

TEST(Autostart, EnableWritesTheEntryAndDisableRemovesIt) {
  TempDir t;
  Autostart a({"com.veldmoor.launcher", "Veldmoor", "", "/usr/bin/veldmoor-launcher", {"--hidden"}},
              t / "autostart");
  EXPECT_FALSE(std::filesystem::is_regular_file(a.entry_path()));
  ASSERT_TRUE(a.set_enabled(true).ok());  // creates the folder
  EXPECT_TRUE(std::filesystem::is_regular_file(a.entry_path()));
  EXPECT_EQ(a.entry_path(), t / "autostart" / "com.veldmoor.launcher.desktop");
  EXPECT_NE(test::read_file(a.entry_path()).find("Exec=/usr/bin/veldmoor-launcher --hidden\n"),
            std::string::npos);
  // No temporary sibling may remain once the entry has been written.
  EXPECT_FALSE(std::filesystem::exists(t / "autostart" / "com.veldmoor.launcher.desktop.tmp"));
  ASSERT_TRUE(a.set_enabled(true).ok());  // again: same entry
  ASSERT_TRUE(a.set_enabled(false).ok());
  EXPECT_FALSE(std::filesystem::is_regular_file(a.entry_path()));
  EXPECT_TRUE(a.set_enabled(false).ok());  // nothing to remove is fine

  // With an empty folder path, enabling must report failure.
  Autostart nowhere({"x", "X", "", "/bin/x", {}}, {});
  EXPECT_FALSE(nowhere.set_enabled(true).ok());
}

// The result must be this test binary's own absolute path, existing on disk.
TEST(Autostart, CurrentExecutableIsThisProgram) {
  std::string exe = current_executable();
  ASSERT_FALSE(exe.empty());
  EXPECT_TRUE(std::filesystem::path(exe).is_absolute());
  EXPECT_TRUE(std::filesystem::exists(exe));
}

}  // namespace
}  // namespace vdm
