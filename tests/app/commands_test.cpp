// The command handler: name matching, argument errors, the reply shapes and
// the commands whose logic lives in the handler itself.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include "app/commands.hpp"
#include "base/json.hpp"
#include "formats/command_args.hpp"
#include "support/cdn_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vdm {
namespace {

// Each test gets a fresh temporary folder and a test app built on it, so settings files, shell
// records and game state never carry over from one test to the next.
class CommandsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The data folder is created before the app is built on it; the game folder path is handed
    // over but not created, so the game starts with nothing installed.
    fs::create_directories(dir.path() / "data");
    t = test::make_test_app(dir.path() / "data", dir.path() / "game");
  }

  // Calls a command that answers before returning; the answer, counted.
  CommandReply call(std::string_view cmd, const json& args = json::object()) {
    std::optional<CommandReply> got;
    int replies = 0;
    // invoke_handler reports whether the name was recognised at all; the callback counts how many
    // replies arrive, since a second reply would be as wrong as none.
    bool handled = invoke_handler(t.app, cmd, args, [&](CommandReply r) {
      ++replies;
      got.emplace(std::move(r));
    });
    EXPECT_TRUE(handled) << cmd;
    EXPECT_EQ(replies, 1) << cmd;
    // With no reply, a failing CommandReply stands in so the caller's checks fail visibly instead
    // of reading an empty optional.
    return got ? std::move(*got) : CommandReply(fail(std::string("no reply")));
  }

  // Replies carry JSON as text; this expects success and parses the text strictly, returning the
  // strings "rejected" or "unparsable" on failure so any comparison that follows fails with a
  // readable value.
  json call_json(std::string_view cmd, const json& args = json::object()) {
    auto r = call(cmd, args);
    EXPECT_TRUE(r.ok()) << cmd << ": " << (r.ok() ? "" : r.error());
    if (!r.ok()) return json("rejected");
    auto v = parse_strict(r.value());
    EXPECT_TRUE(v.ok()) << r.value();
    return v.ok() ? *v : json("unparsable");
  }

  // Both helpers look at data/settings.json, where the tests expect the app to save its settings.
  std::string settings_file() const { return test::read_file(dir.path() / "data/settings.json"); }
  bool settings_written() const { return fs::exists(dir.path() / "data/settings.json"); }

  // dir is declared before t, so t is destroyed first and the app is gone before the temporary
  // folder is removed.
  test::TempDir dir;
  test::TestApp t;
};

// Matching is exact: no case folding, no trimming of spaces, no prefix matching, and neither the
// camel-case spelling nor the "plugin:app|version" form is accepted.
TEST_F(CommandsTest, UnknownAndWronglyCasedNamesAreNotHandled) {
  for (const char* name : {"INIT", "Init", "init ", " init", "initx", "", "game-play", "gamePlay",
                           "settings_Set", "plugin:app|version"}) {
    bool called = false;
    // An unhandled name must return false without ever calling the reply function.
    EXPECT_FALSE(invoke_handler(t.app, name, json::object(), [&](CommandReply) { called = true; }))
        << name;
    EXPECT_FALSE(called) << name;
  }
  // The unknown-command text repeats the name exactly as given, here with its capital letter.
  EXPECT_NE(unknown_command_text("Init").find("Init"), std::string::npos);
}

// Every argument error must name both the command and the offending key, and must leave no trace:
// no settings written, no address or folder opened, no picker shown, no game started, no content
// stored.
TEST_F(CommandsTest, ArgumentErrorsRejectNamingKeyAndCommandAndDoNothing) {
  struct Case {
    const char* cmd;
    json args;
    const char* key;
  };
  // Picker titles are refused when they are not a string, are empty, hold a line break or invalid
  // UTF-8, or are one character longer than kMaxPickerTitle.
  const Case cases[] = {
      {"content_set", json::object(), "content"},
      {"settings_set", json::object(), "patch"},
      {"settings_set", json::array({1}), "patch"},
      {"open_external", json::object(), "url"},
      {"open_external", {{"url", 5}}, "url"},
      {"open_external", {{"url", nullptr}}, "url"},
      {"game_play", {{"args", "--vdm-viewer"}}, "args"},
      {"game_play", {{"args", json::array({"--vdm-viewer", 1})}}, "args"},
      {"game_play", {{"args", json::object()}}, "args"},
      {"settings_choose_dir", {{"title", 5}}, "title"},
      {"settings_choose_dir", {{"title", ""}}, "title"},
      {"settings_choose_dir", {{"title", "Game\nfolder"}}, "title"},
      {"settings_choose_dir", {{"title", "\xff"}}, "title"},
      {"settings_choose_dir", {{"title", std::string(kMaxPickerTitle + 1, 'a')}}, "title"},
  };
  // The game is made ready so that game_play would really start if its bad args slipped through,
  // which gives the "game:running" check below its meaning.
  set_game_state(t.game(), {{"status", "ready"}});
  for (const auto& c : cases) {
    auto r = call(c.cmd, c.args);
    ASSERT_FALSE(r.ok()) << c.cmd << " " << c.args.dump();
    EXPECT_NE(r.error().find(c.cmd), std::string::npos) << r.error();
    EXPECT_NE(r.error().find(c.key), std::string::npos) << r.error();
  }
  EXPECT_FALSE(settings_written());
  EXPECT_TRUE(t.shell->opened_urls().empty());
  EXPECT_TRUE(t.shell->picker_calls().empty());
  EXPECT_TRUE(t.shell->sink().payloads("game:running").empty());
  // last_content is shared with other threads and is read only under last_content_mu.
  std::lock_guard lk(t.shared().last_content_mu);
  EXPECT_TRUE(t.shared().last_content.is_null());
}

// The folder picker is titled in the page's language, which only the page
// knows (its language may follow the browser's); without a title, the core's.
TEST_F(CommandsTest, ChooseDirTitlesThePickerWithThePagesWords) {
  // Titles up to exactly kMaxPickerTitle characters pass unchanged; a missing or null title falls
  // back to "Pasta do jogo".
  const std::pair<json, std::string> cases[] = {
      {{{"title", "Game folder"}}, "Game folder"},
      {{{"title", "Carpeta del juego"}}, "Carpeta del juego"},
      {{{"title", std::string(kMaxPickerTitle, 'a')}}, std::string(kMaxPickerTitle, 'a')},
      {json::object(), "Pasta do jogo"},
      {{{"title", nullptr}}, "Pasta do jogo"},
  };
  // The picker answers away from the calling thread, so the reply count is atomic and the test
  // waits on it instead of reading it right away.
  std::atomic<int> replies{0};
  for (const auto& [args, title] : cases) {
    ASSERT_TRUE(invoke_handler(t.app, "settings_choose_dir", args, [&](CommandReply r) {
      EXPECT_TRUE(r.ok());
      ++replies;
    }));
  }
  ASSERT_TRUE(t.shell->wait_until([&] { return replies.load() == static_cast<int>(std::size(cases)); }));
  auto calls = t.shell->picker_calls();
  ASSERT_EQ(calls.size(), std::size(cases));
  // The picker calls must arrive in the order the commands were issued, each with its own title.
  for (std::size_t i = 0; i < calls.size(); ++i)
    EXPECT_EQ(calls[i].title, cases[i].second) << cases[i].first.dump();
}

TEST_F(CommandsTest, InitCollectsThePageStartupData) {
  // Only status and localVersion are set, and the reply's game entry must hold exactly these two
  // fields.
  set_game_state(t.game(), {{"status", "ready"}, {"localVersion", "1.0.0"}});
  // Any nonzero count of running clients reads as running true; zero reads as false, as checked at
  // the end.
  t.shared().running_clients = 2;
  json r = call_json("init", nullptr);  // a non-object argument counts as none
  EXPECT_EQ(r["game"], (json{{"localVersion", "1.0.0"}, {"status", "ready"}}));
  EXPECT_EQ(r["running"], true);
  EXPECT_EQ(r["self"], (json{{"status", "idle"}, {"version", "1.0.2"}}));
  EXPECT_EQ(r["settings"], settings_to_json(t.settings()));
  EXPECT_EQ(r["version"], "1.0.2");
  std::vector<std::string> keys;
  // Plain json keeps its keys sorted, so the reply text is parsed again as ordered_json to check
  // the order in which the keys are written.
  const auto ordered = nlohmann::ordered_json::parse(call("init").value());
  for (auto it = ordered.begin(); it != ordered.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"game", "running", "self", "settings", "version"}));
  t.shared().running_clients = 0;
  EXPECT_EQ(call_json("init")["running"], false);
}

TEST_F(CommandsTest, SettingsSetClampsConcurrency) {
  // Concurrency is clamped to the range 1 to 8: 0 becomes 1, 12 becomes 8, and 4294967295, the
  // largest 32-bit unsigned value, also becomes 8.
  const std::pair<long long, int> cases[] = {{0, 1}, {1, 1},  {7, 7},
                                             {8, 8}, {12, 8}, {4294967295LL, 8}};
  for (auto [given, saved] : cases) {
    json r = call_json("settings_set", {{"patch", {{"concurrency", given}}}});
    EXPECT_EQ(r["concurrency"], saved) << given;
    EXPECT_EQ(t.settings().concurrency, static_cast<std::uint32_t>(saved));
    // The file is written after each change, in the spaced form that puts "": " between key and
    // value, unlike the compact reply.
    EXPECT_NE(settings_file().find("\"concurrency\": " + std::to_string(saved)), std::string::npos);
  }
}

TEST_F(CommandsTest, SettingsSetRepliesTheRecordCompactInDeclaredOrder) {
  auto r = call("settings_set", {{"patch", {{"language", "en"}, {"onPlay", "tray"}}}});
  ASSERT_TRUE(r.ok());
  Settings expect = t.settings();
  EXPECT_EQ(expect.language, "en");
  EXPECT_EQ(expect.onPlay, "tray");
  EXPECT_EQ(r.value(), settings_compact_text(expect));
  // rfind with position 0 is a prefix test: the compact record must begin with installDir.
  EXPECT_EQ(r.value().rfind("{\"installDir\":", 0), 0u) << r.value();
}

// A settings.json the player made read-only is kept; the reply carries the
// new values, which the launcher now runs on, and says why the file does not.
TEST_F(CommandsTest, SettingsSetOnAReadOnlyFileKeepsItAndSaysWhy) {
  const fs::path file = dir.path() / "data/settings.json";
  test::write_file(file, "{\"language\": \"pt\"}");
  // The file is left readable by everyone but writable by no one, so the save fails while the
  // change in memory stands.
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  json r = call_json("settings_set", {{"patch", {{"language", "en"}}}});
  EXPECT_EQ(r["language"], "en");
  ASSERT_TRUE(r.contains("saveError")) << r.dump();
  EXPECT_NE(r["saveError"].get<std::string>().find("somente leitura"), std::string::npos);
  EXPECT_EQ(t.settings().language, "en");
  // The read-only file keeps its old contents byte for byte.
  EXPECT_EQ(settings_file(), "{\"language\": \"pt\"}");

  // Writable again: the next change is written and the reply is the plain record.
  fs::permissions(file, fs::perms::owner_read | fs::perms::owner_write);
  auto plain = call("settings_set", {{"patch", {{"onPlay", "tray"}}}});
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value(), settings_compact_text(t.settings()));
  // Once the file can be written again, the file holds settings_file_text and the reply holds no
  // saveError.
  EXPECT_EQ(settings_file(), settings_file_text(t.settings()));
}

TEST_F(CommandsTest, SettingsSetNeverTakesInstallDirButAppliesTheRest) {
  const std::string before = t.settings().installDir;
  json r = call_json("settings_set",
                     {{"patch", {{"installDir", "/elsewhere"}, {"closeToTray", false}, {"x", 1}}}});
  EXPECT_EQ(r["installDir"], before);
  EXPECT_EQ(r["closeToTray"], false);
  EXPECT_EQ(t.settings().installDir, before);
  EXPECT_FALSE(t.settings().closeToTray);
}

TEST_F(CommandsTest, SettingsSetDropsAWrongPatchWholeButStillSaves) {
  Settings base = t.settings();
  // Writing the record under its mutex puts an out-of-range value in memory without going through
  // settings_set.
  base.concurrency = 20;  // out of range in memory: still clamped below
  {
    std::lock_guard lk(t.app->settings->mu);
    t.app->settings->current = base;
  }
  // One wrong field drops the whole patch, valid fields included: a null onPlay, a string where a
  // boolean belongs, a negative or fractional number, or 4294967296, one past the 32-bit range,
  // which is refused rather than clamped.
  const json bad_patches[] = {
      {{"onPlay", nullptr}, {"autoUpdate", false}},
      {{"autoUpdate", "false"}, {"language", "es"}},
      {{"concurrency", -1}},
      {{"concurrency", 2.5}},
      {{"concurrency", 4294967296LL}},
  };
  for (const auto& patch : bad_patches) {
    // The file is removed before each call, so settings_written shows that this call saved even
    // though its patch was dropped.
    fs::remove(dir.path() / "data/settings.json");
    json r = call_json("settings_set", {{"patch", patch}});
    Settings now = t.settings();
    EXPECT_TRUE(now.autoUpdate) << patch.dump();
    EXPECT_EQ(now.onPlay, "minimize") << patch.dump();
    EXPECT_EQ(now.language, std::nullopt) << patch.dump();
    // The concurrency of 20 comes back as 8 even with every patch dropped, so clamping also
    // applies to the record already held in memory.
    EXPECT_EQ(now.concurrency, 8u) << patch.dump();
    EXPECT_EQ(r, settings_to_json(now));
    EXPECT_TRUE(settings_written()) << patch.dump();
  }
}

// A patch that is not an object changes nothing, yet the current record is still saved and
// returned.
TEST_F(CommandsTest, SettingsSetWithNonObjectPatchSavesTheCurrentRecord) {
  for (const json& patch : {json::array({1, 2}), json("text"), json(nullptr), json(3)}) {
    fs::remove(dir.path() / "data/settings.json");
    json r = call_json("settings_set", {{"patch", patch}});
    EXPECT_EQ(r, settings_to_json(t.settings())) << patch.dump();
    EXPECT_TRUE(settings_written()) << patch.dump();
  }
}

// The first call sets the value it already has, so no autostart call is made; only a real change
// from false to true or back reaches the shell.
TEST_F(CommandsTest, StartAtLoginIsToggledOnlyOnChange) {
  call_json("settings_set", {{"patch", {{"startWithWindows", false}}}});
  EXPECT_TRUE(t.shell->autostart_calls().empty());
  call_json("settings_set", {{"patch", {{"startWithWindows", true}}}});
  call_json("settings_set", {{"patch", {{"startWithWindows", true}, {"language", "pt"}}}});
  EXPECT_EQ(t.shell->autostart_calls(), (std::vector<bool>{true}));
  // A dropped patch is no change either.
  call_json("settings_set", {{"patch", {{"startWithWindows", false}, {"onPlay", 1}}}});
  EXPECT_EQ(t.shell->autostart_calls(), (std::vector<bool>{true}));
  call_json("settings_set", {{"patch", {{"startWithWindows", false}}}});
  EXPECT_EQ(t.shell->autostart_calls(), (std::vector<bool>{true, false}));
}

// content_set replies null and stores any JSON value; storing null clears what was kept before.
TEST_F(CommandsTest, ContentSetStoresAnyValueIncludingNull) {
  EXPECT_EQ(call_json("content_set", {{"content", {{"servers", json::object()}}}}), nullptr);
  {
    std::lock_guard lk(t.shared().last_content_mu);
    EXPECT_EQ(t.shared().last_content, (json{{"servers", json::object()}}));
  }
  EXPECT_EQ(call_json("content_set", {{"content", nullptr}}), nullptr);
  std::lock_guard lk(t.shared().last_content_mu);
  EXPECT_TRUE(t.shared().last_content.is_null());
}

TEST_F(CommandsTest, OpenExternalOnlyForWebAddressesPassedUnchanged) {
  struct Case {
    std::string url;
    bool opens;
  };
  // Only http and https pass, in any letter case and followed by "//", even with no host after it;
  // leading spaces, other schemes, look-alike letters, and control or space characters anywhere,
  // ASCII or Unicode, are refused, while percent escapes and accented letters pass.
  const Case cases[] = {
      {"https://veldmoor.example/news", true},
      {"HTTPS://Veldmoor.Example/Path?Q=A", true},
      {"Http://x", true},
      {"http://", true},
      {"https:/", false},
      {"http:/x", false},
      {"", false},
      {"https", false},
      {"mailto:someone@veldmoor.example", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {" https://x", false},
      {"\xEF\xBC\xA8ttps://x", false},  // fullwidth H
      {"ftp://x", false},
      // Control characters and white space anywhere: never one address.
      {"https://x.example/\n--new-window", false},
      {"https://x.example/a b", false},
      {"https://x.example/\t", false},
      {"https://x.example/\r", false},
      {std::string("https://x.example/\0", 19), false},
      {"https://x.example/\x7F", false},
      {"https://x.example/\xC2\x85", false},   // U+0085, a control character
      {"https://x.example/\xC2\xA0", false},   // no-break space
      {"https://x.example/\xE2\x80\xA8", false},  // line separator
      {"https://x.example/\xE3\x80\x80", false},  // ideographic space
      {"https://x.example/caf\xC3\xA9?q=%0A%20", true},
  };
  for (const auto& c : cases) {
    // The reply is null whether or not the address was opened, so the page cannot tell from it
    // which addresses were refused.
    EXPECT_EQ(call_json("open_external", {{"url", c.url}}), nullptr) << c.url;
  }
  std::vector<std::string> expected;
  for (const auto& c : cases)
    if (c.opens) expected.push_back(c.url);
  // Opened addresses must match the accepted cases in order and byte for byte.
  EXPECT_EQ(t.shell->opened_urls(), expected);
}

TEST_F(CommandsTest, WindowCommandsActOnlyWhenTheWindowExists) {
  EXPECT_EQ(call_json("win_minimize"), nullptr);
  EXPECT_EQ(call_json("win_close"), nullptr);
  EXPECT_EQ(t.shell->window_ops(), (std::vector<std::string>{"minimize", "close"}));
  // Without a main window, both commands still reply null but do nothing.
  t.shell->set_main_window(false);
  t.shell->clear_window_ops();
  EXPECT_EQ(call_json("win_minimize"), nullptr);
  EXPECT_EQ(call_json("win_close"), nullptr);
  EXPECT_TRUE(t.shell->window_ops().empty());
}

TEST_F(CommandsTest, GamePauseAndOpenDir) {
  // Extra arguments are ignored; the pause is only requested through the game's flag.
  EXPECT_EQ(call_json("game_pause", {{"ignored", 1}}), nullptr);
  EXPECT_TRUE(t.game().pause_requested->load());

  Settings s = t.settings();
  s.installDir = (dir.path() / "deep/er/game").string();
  // The folder is set to a nested path that does not exist yet; game_open_dir must create the
  // whole chain before opening it.
  save_settings(*t.app->settings, s);
  EXPECT_EQ(call_json("game_open_dir"), nullptr);
  EXPECT_TRUE(fs::is_directory(dir.path() / "deep/er/game"));
  EXPECT_EQ(t.shell->opened_paths(), (std::vector<std::string>{s.installDir}));

  // A folder others may write is not handed to the file manager, and the
  // page hears why.
  fs::permissions(dir.path() / "deep/er/game", fs::perms::all);
  // The refusal still counts as a successful reply; its body carries ok false and the error code,
  // and nothing more is opened.
  const json refused = call_json("game_open_dir");
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "folder-writable");
  EXPECT_EQ(t.shell->opened_paths().size(), 1u);
}

TEST_F(CommandsTest, GamePlayTreatsMissingOrNullArgsAsNone) {
  // A missing args key, a null and an empty array all mean no arguments; with the game not ready,
  // each is refused with not-ready.
  for (const json& args :
       {json::object(), json{{"args", nullptr}}, json{{"args", json::array()}}}) {
    EXPECT_EQ(call_json("game_play", args), (json{{"error", "not-ready"}, {"ok", false}}))
        << args.dump();
  }
  set_game_state(t.game(), {{"status", "ready"}});
  EXPECT_EQ(call_json("game_play", {{"args", json::array({"bad"})}}),
            (json{{"error", "bad-args"}, {"ok", false}}));
  // Once the game is ready, null args pass the argument check, and the game folder, which holds no
  // client, gives missing-exe.
  EXPECT_EQ(call_json("game_play", {{"args", nullptr}}),
            (json{{"error", "missing-exe"}, {"ok", false}}));
}

TEST_F(CommandsTest, NetworkCommandsReplyFromTheirTaskOnce) {
  test::CdnFixture cdn;
  // The CDN address is taken from VDM_CDN, so every request goes to the local fixture.
  test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
  // The feed answers 404 only after 150 ms, so content_get cannot have replied by the first count
  // below.
  cdn.fault("/launcher/content.json", {.status = 404, .delay = 150ms});
  // The world status reads its page from the feed: keep it on the loopback.
  {
    std::lock_guard lk(t.shared().last_content_mu);
    t.shared().last_content = {
        {"servers", {{"onlineUrl", cdn.base() + "/site"}, {"worlds", json::array()}}}};
  }
  struct Got {
    std::mutex mu;
    std::vector<CommandReply> replies;
  };
  // Each callback holds a copy of got, so use_count falls to 1 only after both tasks have released
  // their reply functions.
  auto got = std::make_shared<Got>();
  for (const char* cmd : {"content_get", "status_get"}) {
    ASSERT_TRUE(invoke_handler(t.app, cmd, json::object(), [got](CommandReply r) {
      std::lock_guard lk(got->mu);
      got->replies.push_back(std::move(r));
    }));
  }
  {
    std::lock_guard lk(got->mu);
    // status_get may already have answered; content_get must not have.
    EXPECT_LE(got->replies.size(), 1u);  // the feed is still on its way
  }
  // Each task holds its reply function until it ends: once both have let
  // theirs go (only `got` of this test is left), no further reply can come.
  ASSERT_TRUE(t.shell->wait_until([&] { return got.use_count() == 1; }));
  std::lock_guard lk(got->mu);
  ASSERT_EQ(got->replies.size(), 2u);
  std::vector<std::string> texts;
  for (auto& r : got->replies) {
    ASSERT_TRUE(r.ok());
    texts.push_back(r.value());
  }
  // No feed anywhere: content_get gives null; no worlds to report.
  EXPECT_NE(std::find(texts.begin(), texts.end(), "null"), texts.end());
  // Each address is fetched exactly once, with no retry after the 404.
  EXPECT_EQ(cdn.requests("/launcher/content.json"), 1u);
  EXPECT_EQ(cdn.requests("/site"), 1u);
}

TEST_F(CommandsTest, SelfInstallWithNothingKeptStillCommitsToQuitting) {
  // With nothing kept to install, the command still sets quitting and requests a pause, but it
  // neither exits nor sends a self:state event.
  EXPECT_EQ(call_json("self_install"), nullptr);
  EXPECT_TRUE(t.shared().quitting.load());
  EXPECT_TRUE(t.game().pause_requested->load());
  EXPECT_TRUE(t.shell->exit_codes().empty());
  EXPECT_TRUE(t.shell->sink().payloads("self:state").empty());
}

}  // namespace
}  // namespace vdm
