// Choosing the game folder: where the game goes for a picked folder, the
// picker exchange, the busy refusals and the fresh check that follows.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/folder_choice.hpp"
#include "base/text.hpp"
#include "support/cdn_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vdm {
namespace {

TEST(DecideInstallDir, MarkersEmptinessAndTheProductSubfolder) {
  struct Case {
    const char* what;
    std::vector<std::string> files, folders;
    bool itself;
  };
  const Case cases[] = {
      {"empty", {}, {}, true},
      {"client in capitals", {"OTCLIENT.EXE", "other.txt"}, {}, true},
      {"client mixed case", {"OtClient.Exe"}, {}, true},
      {"client as a folder", {}, {"otclient.exe"}, true},
      {"metadata folder any case", {"readme"}, {".VdmLauncher"}, true},
      {"metadata as a file", {".vdmlauncher"}, {}, true},
      {"other content", {"notes.txt"}, {"Documents"}, false},
      {"near miss", {"otclient.exe.bak", "vdmlauncher"}, {}, false},
      {"not valid UTF-8", {"otclient\xff.exe"}, {}, false},
  };
  for (const auto& c : cases) {
    test::TempDir d;
    for (const auto& f : c.files) test::write_file(d.path() / f, "x");
    for (const auto& f : c.folders) fs::create_directories(d.path() / f);
    EXPECT_EQ(decide_install_dir(d.path()), c.itself ? d.path() : d.path() / "Veldmoor") << c.what;
  }
}

TEST(DecideInstallDir, NamesAreLowerCasedByUnicodeRules) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"OTCLIENT.EXE", "otclient.exe"},
      {"\xC3\x80\xC3\x89\xC3\x9E", "\xC3\xA0\xC3\xA9\xC3\xBE"},  // ÀÉÞ
      {"\xC4\x80\xC5\xBD\xC6\x81", "\xC4\x81\xC5\xBE\xC9\x93"},  // ĀŽƁ
      {"\xCE\x91\xCE\xA3\xCE\x86", "\xCE\xB1\xCF\x83\xCE\xAC"},  // ΑΣΆ
      {"\xD0\x94\xD0\xAF\xD0\x81", "\xD0\xB4\xD1\x8F\xD1\x91"},  // ДЯЁ
      {"\xE2\x84\xAA", "k"},                                     // Kelvin sign
      {"\xC4\xB0", "i\xCC\x87"},                                 // İ: i + combining dot
      {"\xEF\xBC\xA1", "\xEF\xBD\x81"},                          // fullwidth A
      {"a\xFF"
       "b\xC3",
       "a\xEF\xBF\xBD"
       "b\xEF\xBF\xBD"},                         // broken bytes
      {"\xF0\x90\x90\x80", "\xF0\x90\x90\xA8"},  // Deseret
  };
  for (const auto& c : cases) EXPECT_EQ(utf8_lower(c.in), c.out) << c.in;

  // A capital that only lower-cases outside ASCII is not the marker.
  test::TempDir d;
  test::write_file(d.path() /
                       "OTCL\xC4\xB0"
                       "ENT.EXE",
                   "x");
  EXPECT_EQ(decide_install_dir(d.path()), d.path() / "Veldmoor");
}

TEST(DecideInstallDir, NestingAndUnlistableFolders) {
  test::TempDir d;
  test::write_file(d.path() / "other", "x");
  const fs::path sub = d.path() / "Veldmoor";
  EXPECT_EQ(decide_install_dir(d.path()), sub);
  fs::create_directories(sub);
  EXPECT_EQ(decide_install_dir(sub), sub);  // empty: used as it is
  test::write_file(sub / "stray.txt", "x");
  EXPECT_EQ(decide_install_dir(sub), sub / "Veldmoor");  // other entries only: one level more
  fs::create_directories(sub / ".vdmlauncher");
  EXPECT_EQ(decide_install_dir(sub), sub);

  EXPECT_EQ(decide_install_dir(d.path() / "missing"), d.path() / "missing");
  if (geteuid() != 0) {  // root lists anything
    const fs::path locked = d.path() / "locked";
    fs::create_directories(locked);
    test::write_file(locked / "file", "x");
    fs::permissions(locked, fs::perms::none);
    EXPECT_EQ(decide_install_dir(locked), locked);
    fs::permissions(locked, fs::perms::owner_all);
  }
}

class FolderChoiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path() / "data");
    fs::create_directories(dir.path() / "picked");
    auto rel =
        tooling::build_release({{"bin/game", "client"}}, {.version = "1.0.0", .exe = "bin/game"});
    ASSERT_TRUE(rel.ok());
    cdn.publish(*rel);
    t = test::make_test_app(dir.path() / "data", dir.path() / "old");
  }

  void TearDown() override {
    t.shell->wait_until([&] { return !t.game().is_busy.load(); }, 5s);
  }

  // Runs settings_choose_dir and waits until the choice has let go of its
  // reply callback: then no further reply can come, and its one reply is in.
  json choose() {
    std::mutex mu;
    std::optional<json> got;
    int replies = 0;
    auto held = std::make_shared<int>();
    const std::weak_ptr<int> callback = held;
    settings_choose_dir(t.app, kFolderPickerTitle, [&, held = std::move(held)](json r) {
      std::lock_guard lk(mu);
      ++replies;
      got = std::move(r);
    });
    EXPECT_TRUE(t.shell->wait_until([&] { return callback.expired(); }))
        << "the choice never let go of its reply callback";
    std::lock_guard lk(mu);
    EXPECT_EQ(replies, 1);
    return got.value_or(json("no reply"));
  }

  bool settings_written() const { return fs::exists(dir.path() / "data/settings.json"); }

  test::TempDir dir;
  test::CdnFixture cdn;
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  test::TestApp t;
};

TEST_F(FolderChoiceTest, ChoiceSavesForgetsAndChecksAfresh) {
  {
    std::lock_guard lk(t.game().pending_mu);
    t.game().pending.emplace();  // something the engine knew of the old folder
  }
  const fs::path picked = dir.path() / "picked";
  t.shell->queue_picker_answer({picked.string()});
  json r = choose();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["settings"]["installDir"], picked.string());
  EXPECT_EQ(r["settings"], settings_to_json(t.settings()));
  // The free bytes where the game will go (`picked` does not exist yet: its
  // parent is asked), for the page to show beside the folder.
  EXPECT_TRUE(r["free"].is_number_unsigned());
  EXPECT_NE(test::read_file(dir.path() / "data/settings.json").find(picked.string()),
            std::string::npos);

  auto calls = t.shell->picker_calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].title, "Pasta do jogo");
  EXPECT_EQ(calls[0].start_dir, (dir.path() / "old").string());

  // The fresh check of the empty new folder against the published release.
  ASSERT_TRUE(t.shell->sink().wait_for_status("needs-install").has_value());
  EXPECT_EQ(cdn.requests("/client/latest.json"), 1u);
  EXPECT_FALSE(fs::exists(picked / "Veldmoor"));  // nothing is created by the choice
}

TEST_F(FolderChoiceTest, FolderWithOtherContentGetsTheSubfolder) {
  test::write_file(dir.path() / "picked/photo.jpg", "x");
  t.shell->queue_picker_answer({"file://" + (dir.path() / "picked").string()});
  json r = choose();
  EXPECT_EQ(r["settings"]["installDir"], (dir.path() / "picked/Veldmoor").string());
}

// Another user's folder, one others can write, another user's product
// subfolder in a shared sticky folder, or a folder below a sticky folder of
// another user (who may rename anything in it) is refused with the code of
// its reason; a sticky folder of root itself may hold the new subfolder.
TEST_F(FolderChoiceTest, FoldersOfOtherUsersAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  const fs::path picked = dir.path() / "picked";
  const fs::path shared = dir.path() / "shared";
  const fs::path theirs = dir.path() / "theirs";
  fs::create_directories(shared);
  fs::permissions(shared, static_cast<fs::perms>(01777));
  test::write_file(shared / "someone.txt", "x");
  fs::create_directories(theirs / "mine");
  fs::permissions(theirs, static_cast<fs::perms>(01777));
  ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
  const std::string other = "pasta insegura, de outro usuario: ";
  const std::string writable = "pasta insegura, outros usuarios podem alterar: ";
  struct Case {
    const char* what;
    fs::path pick;
    std::string code;  // empty: accepted
    std::string message;
  };
  const Case cases[] = {
      {"sticky shared folder: a fresh subfolder", shared, "", ""},
      {"owned by another user", picked, "folder-foreign", other + picked.string()},
      {"world-writable", picked, "folder-writable", writable + picked.string()},
      {"subfolder made by another user", shared, "folder-foreign",
       other + (shared / "Veldmoor").string()},
      {"below a sticky folder of another user", theirs / "mine", "folder-foreign",
       other + theirs.string()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string what = c.what;
    if (what == "owned by another user") { ASSERT_EQ(::chown(picked.c_str(), 65534, 65534), 0); }
    if (what == "world-writable") {
      ASSERT_EQ(::chown(picked.c_str(), 0, 0), 0);
      fs::permissions(picked, static_cast<fs::perms>(0777));
    }
    if (what == "subfolder made by another user") {
      fs::create_directories(shared / "Veldmoor");
      ASSERT_EQ(::chown((shared / "Veldmoor").c_str(), 65534, 65534), 0);
    }
    const std::string before = t.settings().installDir;
    t.shell->queue_picker_answer({c.pick.string()});
    json r = choose();
    t.shell->wait_until([&] { return !t.game().is_busy.load(); }, 5s);
    if (c.code.empty()) {
      EXPECT_EQ(r["ok"], true);
      EXPECT_EQ(r["settings"]["installDir"], (shared / "Veldmoor").string());
    } else {
      EXPECT_EQ(r, (json{{"error", c.code}, {"message", c.message}, {"ok", false}}));
      EXPECT_EQ(t.settings().installDir, before);
    }
  }
}

// A picked path is judged as it resolves, link by link: another user's
// link in a shared folder is refused, and the player's own link to another
// disk is kept as chosen, refused only when that disk's folders fail the
// rule, with the refusal naming the folder at fault there (not the
// player's own home, where the link lies).
TEST_F(FolderChoiceTest, LinksArePassedOnlyWhereTheirOwnerAndFolderPass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders and links to another user";
  const fs::path home = dir.path() / "home", pub = dir.path() / "pub", big = dir.path() / "big";
  test::write_file(home / "notes/readme.txt", "mine");
  fs::create_directories(big / "Games");
  fs::create_directories(pub);
  fs::permissions(pub, static_cast<fs::perms>(01777));
  fs::create_directory_symlink(home / "notes", pub / "Veldmoor");
  ASSERT_EQ(::lchown((pub / "Veldmoor").c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(big / "Games", home / "Games");
  const std::string other = "pasta insegura, de outro usuario: ";
  const std::string writable = "pasta insegura, outros usuarios podem alterar: ";
  struct Case {
    const char* what;
    unsigned big_mode;
    uid_t big_owner;
    fs::path pick;
    json reply_error;  // null: accepted
  };
  const Case cases[] = {
      {"another user's link in a shared sticky folder", 0755, 0, pub / "Veldmoor",
       json{{"error", "folder-foreign"}, {"message", other + (pub / "Veldmoor").string()}}},
      {"the player's link to another disk", 0755, 0, home / "Games", nullptr},
      {"... whose root anyone can write", 0777, 0, home / "Games",
       json{{"error", "folder-writable"}, {"message", writable + big.string()}}},
      {"... whose root is another user's", 0755, 65534, home / "Games",
       json{{"error", "folder-foreign"}, {"message", other + big.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::permissions(big, static_cast<fs::perms>(c.big_mode));
    ASSERT_EQ(::chown(big.c_str(), c.big_owner, c.big_owner), 0);
    const std::string before = t.settings().installDir;
    t.shell->queue_picker_answer({c.pick.string()});
    json r = choose();
    t.shell->wait_until([&] { return !t.game().is_busy.load(); }, 5s);
    if (c.reply_error.is_null()) {
      EXPECT_EQ(r["ok"], true) << r.dump();
      EXPECT_EQ(r["settings"]["installDir"], c.pick.string());
      continue;
    }
    json expected = c.reply_error;
    expected["ok"] = false;
    EXPECT_EQ(r, expected);
    EXPECT_EQ(t.settings().installDir, before);
  }
}

// settings.json holds text: a folder name that is not UTF-8 would come back
// with U+FFFD at the next start and point at a folder that does not exist.
TEST_F(FolderChoiceTest, FolderNameThatIsNotUtf8IsRefused) {
  const fs::path picked = dir.path() / "jogo\xff\xfe";
  fs::create_directories(picked);
  const std::string before = t.settings().installDir;
  t.shell->queue_picker_answer({picked.string()});
  json r = choose();
  EXPECT_EQ(r["error"], "bad-folder-name");
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["message"], "nome de pasta invalido, nao e UTF-8: " + utf8_lossy(picked.string()));
  EXPECT_EQ(t.settings().installDir, before);
  EXPECT_EQ(cdn.requests("/client/latest.json"), 0u);  // no check of the new folder
}

TEST_F(FolderChoiceTest, PickerAddressesAreTurnedIntoPaths) {
  fs::create_directories(dir.path() / "with space");
  const std::string escaped = "file://" + dir.path().string() + "/with%20space";
  t.shell->queue_picker_answer({escaped});
  EXPECT_EQ(choose()["settings"]["installDir"], (dir.path() / "with space").string());
  t.shell->wait_until([&] { return !t.game().is_busy.load(); }, 5s);

  const Settings before = t.settings();
  for (const char* entry :
       {"smb://server/share", "file://server/share", "relative/path", "", "file:///bad%zzescape"}) {
    t.shell->queue_picker_answer({std::string(entry)});
    EXPECT_EQ(choose(), (json{{"ok", false}})) << entry;
  }
  EXPECT_EQ(t.settings(), before);
}

TEST_F(FolderChoiceTest, CancelOrClosedChannelChangesNothing) {
  t.shell->queue_picker_answer({std::nullopt});
  EXPECT_EQ(choose(), (json{{"ok", false}}));
  t.shell->queue_picker_answer({std::nullopt, /*drop=*/true});
  EXPECT_EQ(choose(), (json{{"ok", false}}));
  EXPECT_FALSE(settings_written());
  EXPECT_EQ(t.settings().installDir, (dir.path() / "old").string());
  // A check is started only where the choice is applied, before its reply;
  // both choices have ended, and neither started one.
  EXPECT_EQ(cdn.requests("/client/latest.json"), 0u);
  EXPECT_TRUE(t.shell->sink().events().empty());
}

TEST_F(FolderChoiceTest, BusyRefusals) {
  t.game().is_busy = true;
  EXPECT_EQ(choose(), (json{{"error", "busy"}, {"ok", false}}));
  EXPECT_TRUE(t.shell->picker_calls().empty());
  EXPECT_EQ(settings_reset_dir(t.app), (json{{"ok", false}}));
  EXPECT_FALSE(settings_written());
  t.game().is_busy = false;
}

TEST_F(FolderChoiceTest, OperationStartedWhileThePickerIsOpenKeepsItsFolder) {
  t.shell->hold_picker();
  std::optional<json> got;
  std::mutex mu;
  settings_choose_dir(t.app, kFolderPickerTitle, [&](json r) {
    std::lock_guard lk(mu);
    got = std::move(r);
  });
  ASSERT_TRUE(t.shell->wait_until([&] { return t.shell->picker_calls().size() == 1; }));
  t.game().is_busy = true;  // an update run began meanwhile
  t.shell->release_picker((dir.path() / "picked").string());
  ASSERT_TRUE(t.shell->wait_until([&] {
    std::lock_guard lk(mu);
    return got.has_value();
  }));
  EXPECT_EQ(*got, (json{{"error", "busy"}, {"ok", false}}));
  EXPECT_EQ(t.settings().installDir, (dir.path() / "old").string());
  t.game().is_busy = false;
}

TEST_F(FolderChoiceTest, ResetGoesBackToTheDefaultAndChecks) {
  test::ScopedEnv local("LOCALAPPDATA", dir.path().string().c_str());
  json r = settings_reset_dir(t.app);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["settings"]["installDir"], default_install_dir());
  EXPECT_EQ(t.settings().installDir, default_install_dir());
  EXPECT_TRUE(settings_written());
  ASSERT_TRUE(t.shell->sink().wait_for_status("needs-install").has_value());
}

// A settings.json the player made read-only keeps its folder on disk; the
// launcher runs on the new one, and the reply's settings say why.
TEST_F(FolderChoiceTest, ReadOnlySettingsFileIsKeptAndTheReplySaysWhy) {
  const fs::path file = dir.path() / "data/settings.json";
  test::write_file(file, "{}");
  fs::permissions(file, fs::perms::owner_read);
  const fs::path picked = dir.path() / "picked";
  t.shell->queue_picker_answer({picked.string()});
  json r = choose();
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["settings"]["installDir"], picked.string());
  EXPECT_NE(r["settings"].value("saveError", "").find("somente leitura"), std::string::npos)
      << r.dump();
  EXPECT_EQ(t.settings().installDir, picked.string());
  EXPECT_EQ(test::read_file(file), "{}");
}

}  // namespace
}  // namespace vdm
