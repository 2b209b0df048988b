/*
 * Checks how settings are read, loaded, written and located. parse_settings accepts an object or a
 * positional array and refuses the whole document over any one bad known value, while
 * load_settings turns every refusal or missing file into default_settings() and never touches the
 * file. save_settings puts the new record in the SettingsState's memory first, so current_settings
 * reflects it even when the write fails; the file goes through a ".tmp" sibling that must be gone
 * afterwards. default_install_dir and resolve_data_dir pick their folder from environment
 * variables in a fixed order of fallbacks.
 */
#include "formats/settings.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "base/json.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;
using test::TempDir;

// Pins the default install folder so expectations can name it.
class SettingsTest : public ::testing::Test {
 protected:
  // LOCALAPPDATA stays pinned for each test's lifetime, so the default folder is that value plus
  // "/VeldmoorGame", the rule the DefaultInstallDir cases trace.
  ScopedEnv local_{"LOCALAPPDATA", "/home/p/AppData"};
  const std::string default_dir_ = "/home/p/AppData/VeldmoorGame";
};

// language and lastSeenUpdate test false when unset, so both start empty.
TEST_F(SettingsTest, DefaultsAreTheDocumentedOnes) {
  Settings d = default_settings();
  EXPECT_EQ(d.installDir, default_dir_);
  EXPECT_FALSE(d.language);
  EXPECT_EQ(d.onPlay, "minimize");
  EXPECT_TRUE(d.closeToTray);
  EXPECT_TRUE(d.autoUpdate);
  EXPECT_EQ(d.concurrency, 4u);
  EXPECT_FALSE(d.startWithWindows);
  EXPECT_FALSE(d.lastSeenUpdate);
}

TEST_F(SettingsTest, FilesThatFallBackToTheDefaults) {
  // Each text is refused as a whole: 4.0, -1, 1e1 and 4294967296 (one past the 32-bit maximum) are
  // not accepted counts, and a known key given twice fails even with equal values. The
  // nine-element array is one past the eight positional fields.
  const char* cases[] = {
      "",
      "   \n",
      "\xEF\xBB\xBF{}",
      "{\"onPlay\":null}",
      "{\"installDir\":null}",
      "{\"installDir\":\"a\",\"installDir\":\"b\"}",
      "{\"concurrency\":4,}",
      "{} trailing",
      "{}\n{}",
      "{\"concurrency\":4.0}",
      "{\"concurrency\":-1}",
      "{\"concurrency\":1e1}",
      "{\"concurrency\":4294967296}",
      "{\"closeToTray\":1}",
      "{\"language\":5}",
      "[\"a\",null,\"minimize\",true,true,4,false,null,\"extra\"]",
      "\"settings\"",
      "42",
      "null",
      "true",
      "{\"installDir\":\"\xff\"}",
      "{\"installDir\":\"/g\",\"theme\":tru}",  // an unknown value is still JSON
      "{\"onPlay\":\"keep\",\"onPlay\":\"keep\",\"theme\":1}",
  };
  TempDir dir;
  for (const char* text : cases) {
    test::write_file(dir / "settings.json", text);
    EXPECT_FALSE(parse_settings(std::string_view(text))) << text;
    EXPECT_EQ(load_settings(dir / "settings.json"), default_settings()) << text;
    // A refused file is left byte for byte; defaults are not written back.
    EXPECT_EQ(test::read_file(dir / "settings.json"), text);  // never rewritten
  }
}

TEST_F(SettingsTest, PartialAndExtendedFilesKeepWhatTheyGive) {
  struct Case {
    const char* text;
    Settings expected;
  };
  Settings conc12 = default_settings();
  conc12.concurrency = 12;
  Settings two = default_settings();
  two.installDir = "D:\\Games";
  two.language = "en";
  Settings extra = default_settings();
  extra.onPlay = "keep";
  // Every field differs from the defaults; 4294967295 is the largest count accepted.
  Settings full;
  full.installDir = "/g";
  full.language = "es";
  full.onPlay = "close";
  full.closeToTray = false;
  full.autoUpdate = false;
  full.concurrency = 4294967295u;
  full.startWithWindows = true;
  full.lastSeenUpdate = "2024-05";
  // A null language or lastSeenUpdate reads as empty and a count of 0 is accepted, unlike a null
  // onPlay or installDir.
  Settings nulls = default_settings();
  nulls.concurrency = 0;

  // The array form is positional in the file's field order (installDir, language, onPlay,
  // closeToTray, autoUpdate, concurrency, startWithWindows, lastSeenUpdate); a shorter array keeps
  // defaults for the rest, so [] gives the defaults.
  const Case cases[] = {
      {"{\"concurrency\":12}", conc12},
      {"[\"D:\\\\Games\",\"en\"]", two},
      {"{\"onPlay\":\"keep\",\"theme\":{\"a\":[1,null]}}", extra},
      {"\t{\"lastSeenUpdate\":\"2024-05\",\"startWithWindows\":true,\"concurrency\":4294967295,"
       "\"autoUpdate\":false,\"closeToTray\":false,\"onPlay\":\"close\",\"language\":\"es\","
       "\"installDir\":\"/g\"}\r\n",
       full},
      {"[\"/g\",\"es\",\"close\",false,false,4294967295,true,\"2024-05\"]", full},
      {"{\"language\":null,\"lastSeenUpdate\":null,\"concurrency\":0}", nulls},
      {"[]", default_settings()},
      // Unknown keys may repeat, and so may keys inside their values.
      {"{\"theme\":1,\"onPlay\":\"keep\",\"theme\":{\"a\":1,\"a\":[{\"b\":0,\"b\":0}]}}", extra},
  };
  for (const auto& c : cases) {
    auto r = parse_settings(std::string_view(c.text));
    ASSERT_TRUE(r) << c.text << ": " << r.error();
    EXPECT_EQ(r.value(), c.expected) << c.text;
  }
  // Texts are kept exactly, white space and case included.
  EXPECT_EQ(parse_settings(std::string_view("{\"installDir\":\" X \"}"))->installDir, " X ");
}

// A file another launcher version wrote with a key it repeats: the user's
// folder and choices load, and the next save keeps them.
TEST_F(SettingsTest, RepeatedUnknownKeyKeepsTheUsersChoicesThroughASave) {
  TempDir dir;
  const auto path = dir / "settings.json";
  // The unknown "ui" repeats, and a key inside its first value repeats too; neither may cost the
  // known fields.
  test::write_file(path, R"({"installDir":"/games/veldmoor","onPlay":"tray","ui":{"w":1,"w":2},"ui":0})");
  SettingsState st;
  st.path = path;
  st.current = load_settings(path);
  EXPECT_EQ(st.current.installDir, "/games/veldmoor");
  EXPECT_EQ(st.current.onPlay, "tray");
  Settings next = current_settings(st);
  next.autoUpdate = false;
  // The save writes only the known fields, so the repeated "ui" does not reach the new file.
  save_settings(st, next);
  auto saved = parse_settings(std::string_view(test::read_file(path)));
  ASSERT_TRUE(saved) << saved.error();
  EXPECT_EQ(saved->installDir, "/games/veldmoor");
  EXPECT_EQ(saved->onPlay, "tray");
  EXPECT_FALSE(saved->autoUpdate);
}

// The json overload applies the same rules: negative counts, a null onPlay and a non-object are
// refused, and unknown keys are skipped.
TEST_F(SettingsTest, ParsesJsonValuesByTheSameRules) {
  auto ok = parse_settings(nlohmann::json{{"concurrency", 2}, {"zzz", true}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->concurrency, 2u);
  EXPECT_FALSE(parse_settings(nlohmann::json{{"concurrency", -2}}));
  EXPECT_FALSE(parse_settings(nlohmann::json{{"onPlay", nullptr}}));
  EXPECT_FALSE(parse_settings(nlohmann::json("x")));
}

TEST_F(SettingsTest, MissingFileGivesDefaultsAndCreatesNothing) {
  TempDir dir;
  EXPECT_EQ(load_settings(dir / "settings.json"), default_settings());
  // Loading reads only; the folder stays empty.
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Backslashes and quotes in installDir check escaping; lastSeenUpdate stays unset and is written
// as null.
Settings sample() {
  Settings s;
  s.installDir = "C:\\Jogos\\Veldmoor \"x\"";
  s.language = "pt";
  s.onPlay = "tray";
  s.closeToTray = false;
  s.autoUpdate = true;
  s.concurrency = 8;
  s.startWithWindows = true;
  return s;
}

// The file text is indented two spaces and the compact text is on one line, both in field order,
// while settings_to_json through to_text comes out with keys in alphabetical order.
TEST_F(SettingsTest, FileAndReplyTexts) {
  EXPECT_EQ(settings_file_text(sample()),
            "{\n"
            "  \"installDir\": \"C:\\\\Jogos\\\\Veldmoor \\\"x\\\"\",\n"
            "  \"language\": \"pt\",\n"
            "  \"onPlay\": \"tray\",\n"
            "  \"closeToTray\": false,\n"
            "  \"autoUpdate\": true,\n"
            "  \"concurrency\": 8,\n"
            "  \"startWithWindows\": true,\n"
            "  \"lastSeenUpdate\": null\n"
            "}");
  EXPECT_EQ(settings_compact_text(sample()),
            "{\"installDir\":\"C:\\\\Jogos\\\\Veldmoor "
            "\\\"x\\\"\",\"language\":\"pt\",\"onPlay\":\"tray\","
            "\"closeToTray\":false,\"autoUpdate\":true,\"concurrency\":8,\"startWithWindows\":true,"
            "\"lastSeenUpdate\":null}");
  EXPECT_EQ(to_text(settings_to_json(sample())),
            "{\"autoUpdate\":true,\"closeToTray\":false,\"concurrency\":8,"
            "\"installDir\":\"C:\\\\Jogos\\\\Veldmoor \\\"x\\\"\",\"language\":\"pt\","
            "\"lastSeenUpdate\":null,\"onPlay\":\"tray\",\"startWithWindows\":true}");
  // Each written form reads back to the same record.
  EXPECT_EQ(parse_settings(std::string_view(settings_file_text(sample()))).value(), sample());
  EXPECT_EQ(parse_settings(settings_to_json(sample())).value(), sample());
}

TEST_F(SettingsTest, SaveWritesTheFileAndSwapsMemory) {
  TempDir dir;
  test::write_file(dir / "settings.json", "{\"onPlay\":\"keep\",\"unknown\":1}");
  SettingsState st;
  st.path = dir / "settings.json";
  st.current = load_settings(st.path);
  EXPECT_EQ(st.current.onPlay, "keep");

  Settings s = current_settings(st);
  s.concurrency = 2;
  // The save reports the record it took and no error.
  SettingsSave saved = save_settings(st, s);
  EXPECT_EQ(saved.saved, s);
  EXPECT_FALSE(saved.error);
  EXPECT_EQ(current_settings(st), s);
  // The file is rebuilt from the record, so the unknown key the file held is gone.
  EXPECT_EQ(test::read_file(st.path), settings_file_text(s));  // unknown key dropped
  // The temporary sibling must not survive a successful save.
  EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
  EXPECT_EQ(load_settings(st.path), s);

  // read_install_target takes its folder and count from memory, the values just saved.
  InstallTarget t = read_install_target(st);
  EXPECT_EQ(t.install_dir, s.installDir);
  EXPECT_EQ(t.concurrency, 2u);
}

TEST_F(SettingsTest, FailedWriteStillUpdatesMemory) {
  TempDir dir;
  test::write_file(dir / "blocker", "not a folder");
  SettingsState st;
  // The parent path is a regular file, so no file can be made under it.
  st.path = dir / "blocker" / "settings.json";
  st.current = default_settings();
  Settings s = sample();
  SettingsSave saved = save_settings(st, s);
  EXPECT_EQ(saved.saved, s);
  ASSERT_TRUE(saved.error);
  EXPECT_NE(saved.error->find("falha ao gravar settings.json"), std::string::npos) << *saved.error;
  // Memory takes the record though nothing reached disk.
  EXPECT_EQ(current_settings(st), s);
  EXPECT_EQ(test::read_file(dir / "blocker"), "not a folder");
}

// A file the player made read-only stays as it is, for root too (a rename
// needs only the folder's permission); memory takes the change, and the save
// says why the file does not hold it. Writable again, the next save writes.
TEST_F(SettingsTest, ReadOnlyFileIsKeptAndTheSaveSaysSo) {
  TempDir dir;
  SettingsState st;
  st.path = dir / "settings.json";
  const std::string player_text = "{\"onPlay\":\"keep\"}";
  // Read-only for everyone, then owner read-only with group and others given all rights: the
  // owner's missing write bit alone is enough to keep the file.
  for (fs::perms mode : {fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                         fs::perms::owner_read | fs::perms::group_all | fs::perms::others_all}) {
    test::write_file(st.path, player_text);
    fs::permissions(st.path, mode);
    st.current = load_settings(st.path);
    Settings s = sample();
    SettingsSave saved = save_settings(st, s);
    EXPECT_EQ(saved.saved, s);
    ASSERT_TRUE(saved.error);
    EXPECT_NE(saved.error->find("somente leitura"), std::string::npos) << *saved.error;
    EXPECT_NE(saved.error->find(st.path.string()), std::string::npos) << *saved.error;
    EXPECT_EQ(current_settings(st), s);
    EXPECT_EQ(test::read_file(st.path), player_text);
    // The save leaves the player's permission bits exactly as set.
    EXPECT_EQ(fs::status(st.path).permissions(), mode);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    // Removed so the next mode starts from a fresh file.
    fs::remove(st.path);
  }
  test::write_file(st.path, player_text);
  // Owner-writable again, the same save now succeeds and the file reads back as the record.
  fs::permissions(st.path, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(save_settings(st, sample()).error);
  EXPECT_EQ(load_settings(st.path), sample());
}

TEST_F(SettingsTest, ConcurrentSavesLeaveOneWholeFileMatchingMemory) {
  TempDir dir;
  SettingsState st;
  st.path = dir / "settings.json";
  st.current = default_settings();
  std::vector<std::thread> threads;
  // Eight threads save 25 records each; every record has its own count (i*100+k) and an installDir
  // of a different length and letter, so bytes mixed from two saves would fail to parse or match
  // no record.
  for (std::uint32_t i = 0; i < 8; ++i)
    threads.emplace_back([&st, i] {
      for (std::uint32_t k = 0; k < 25; ++k) {
        Settings s = default_settings();
        s.concurrency = i * 100 + k;
        s.installDir = std::string(1000 + i * 100, 'a' + static_cast<char>(i));
        save_settings(st, s);
      }
    });
  for (auto& t : threads) t.join();
  // Whatever save won last, the file must be one whole record equal to what memory holds.
  auto on_disk = parse_settings(std::string_view(test::read_file(st.path)));
  ASSERT_TRUE(on_disk) << on_disk.error();
  EXPECT_EQ(on_disk.value(), current_settings(st));
}

TEST(DefaultInstallDir, FollowsLocalAppDataThenTheDataHome) {
  struct Case {
    const char* local;
    const char* xdg;
    const char* home;
    std::string expected;
  };
  // LOCALAPPDATA wins when set, without doubling a trailing slash; an empty value gives the bare
  // relative name and an invalid value falls through. XDG_DATA_HOME counts only when absolute,
  // then HOME/.local/share, and with neither usable the result is "./VeldmoorGame".
  const Case cases[] = {
      {"/L", "/x", "/h", "/L/VeldmoorGame"},
      {"/L/", nullptr, nullptr, "/L/VeldmoorGame"},
      {"", "/x", "/h", "VeldmoorGame"},
      {"\xff", "/x", "/h", "/x/VeldmoorGame"},
      {nullptr, "/x", "/h", "/x/VeldmoorGame"},
      {nullptr, "rel", "/h", "/h/.local/share/VeldmoorGame"},
      {nullptr, "", "/h/", "/h/.local/share/VeldmoorGame"},
      {nullptr, nullptr, nullptr, "./VeldmoorGame"},
      {nullptr, nullptr, "", "./VeldmoorGame"},
  };
  for (const auto& c : cases) {
    // A null value in a case leaves that variable unset for the iteration.
    ScopedEnv a("LOCALAPPDATA", c.local), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(default_install_dir(), c.expected) << (c.local ? c.local : "(unset)");
    // default_settings takes its installDir from the same lookup.
    EXPECT_EQ(default_settings().installDir, c.expected);
  }
}

TEST(DataDir, UserDataVariableThenTheDataHome) {
  struct Case {
    const char* userdata;
    const char* xdg;
    const char* home;
    fs::path expected;
  };
  // VDM_USERDATA is taken verbatim, even empty or with spaces and slashes, unless it is not valid
  // text; the fallbacks then match the install folder's, ending in "." rather than a named folder.
  const Case cases[] = {
      {"/u/data", "/x", "/h", "/u/data"},
      {"", "/x", "/h", ""},
      {" rel/ ", "/x", "/h", " rel/ "},
      {"\xff", "/x", "/h", "/x/com.veldmoor.launcher"},
      {nullptr, "/x", "/h", "/x/com.veldmoor.launcher"},
      {nullptr, nullptr, "/h", "/h/.local/share/com.veldmoor.launcher"},
      {nullptr, nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    ScopedEnv a("VDM_USERDATA", c.userdata), b("XDG_DATA_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(resolve_data_dir(), c.expected) << (c.userdata ? c.userdata : "(unset)");
  }
}

}  // namespace
}  // namespace vdm
