// Starting game clients: the refusals, the command line, the window policy and
// the exit watcher, with a real client program started as the game.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/game_play.hpp"
#include "formats/formats.hpp"
#include "support/cdn_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vdm {
namespace {

class GamePlayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Settings s;
    s.autoUpdate = false;  // the check after a client's exit must not download
    t = test::make_test_app(dir.path() / "data", dir.path() / "game", s);
    fs::create_directories(dir.path() / "data");
    install_client("bin/game", {"--fixed", "two words"});
    set_game_state(t.game(), {{"status", "ready"}});
  }

  // Nothing of this test may run on into the next one (whose VDM_CDN differs).
  void TearDown() override { settle(); }

  // Waits until every client has exited, every exit watcher has ended and so
  // has the automatic check each last exit started. The count drops before
  // the last exit's watcher reports "game:running" false, so the events must
  // end in that false too; the watcher then gives the window back and starts
  // its check, and each check reads the version file once, with the engine
  // busy until its outcome is recorded.
  void settle() {
    EXPECT_TRUE(t.shell->wait_until(
        [&] {
          auto ev = running_events();
          auto exits = static_cast<std::size_t>(std::count(ev.begin(), ev.end(), json(false)));
          return t.shared().running_clients.load() == 0 && (ev.empty() || ev.back() == false) &&
                 cdn.requests("/client/latest.json") == exits && !t.game().is_busy.load();
        },
        60s));
  }

  fs::path install_dir() const { return dir.path() / "game"; }

  void install_client(const std::string& rel, std::vector<std::string> args) {
    fs::create_directories((install_dir() / rel).parent_path());
    fs::copy_file(VDM_TEST_CLIENT, install_dir() / rel, fs::copy_options::overwrite_existing);
    Installed idx;
    idx.version = "1.0.0";
    idx.exe = rel;
    idx.args = std::move(args);
    save_installed(t.game().install_target(), idx);
  }

  // The argument lists of every client started so far, in no fixed order.
  std::vector<std::vector<std::string>> started() const {
    std::vector<std::vector<std::string>> out;
    for (const auto& e : fs::directory_iterator(install_dir())) {
      const std::string name = e.path().filename().string();
      if (name.rfind("started-", 0) != 0 || e.path().extension() != ".txt") continue;
      std::vector<std::string> args;
      std::string text = test::read_file(e.path());
      for (std::size_t at = 0; at < text.size();) {
        std::size_t nl = text.find('\n', at);
        args.push_back(text.substr(at, nl - at));
        at = nl + 1;
      }
      out.push_back(args);
    }
    return out;
  }

  std::vector<json> running_events() const { return t.shell->sink().payloads("game:running"); }

  bool wait_clients(std::uint64_t n) {
    return t.shell->wait_until([&] { return t.shared().running_clients.load() == n; }, 5s);
  }

  void hold(const std::string& name) { test::write_file(install_dir() / name, "x"); }
  void release(const std::string& name) { fs::remove(install_dir() / name); }

  test::TempDir dir;
  test::CdnFixture cdn;  // answers the automatic check with 404: an "error" outcome
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  test::TestApp t;
};

TEST(ExtraArgs, WholeArgumentMustMatchThePattern) {
  struct Case {
    std::string arg;
    bool ok;
  };
  const std::string v64(64, 'a');
  const Case cases[] = {
      {"--vdm-viewer", true},   {"--vdm-clips=1", true},      {"--vdm-abc=", true},
      {"--vdm-x=" + v64, true}, {"--vdm-x=Az09+%#_.-", true}, {"--vdm-", false},
      {"--VDM-viewer", false},  {"--vdm-Viewer", false},      {"--vdm-x=" + v64 + "a", false},
      {"--vdm-x=a b", false},   {"--vdm-x ", false},          {" --vdm-x", false},
      {"--vdm-x\n", false},     {"--vdm-x=1\n", false},       {"-vdm-x", false},
      {"--vdm-x=a/b", false},   {"--vdm-x=\xc3\xa9", false},  {std::string("--vdm-x\0y", 9), false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_extra_arg(c.arg), c.ok) << "[" << c.arg << "]";
}

TEST_F(GamePlayTest, RefusesUnlessReadyWhateverTheArguments) {
  for (const char* status : {"needs-update", "checking", "updating", "error", "idle"}) {
    set_game_state(t.game(), {{"status", status}});
    EXPECT_EQ(game_play(t.app, {}), (json{{"error", "not-ready"}, {"ok", false}})) << status;
    EXPECT_EQ(game_play(t.app, {"bad"}), (json{{"error", "not-ready"}, {"ok", false}})) << status;
  }
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(running_events().empty());
}

TEST_F(GamePlayTest, BadArgumentStartsNothing) {
  EXPECT_EQ(game_play(t.app, {"--vdm-viewer", "--vdm-x\n"}),
            (json{{"error", "bad-args"}, {"ok", false}}));
  EXPECT_TRUE(started().empty());
  EXPECT_EQ(t.shared().running_clients.load(), 0u);
  EXPECT_TRUE(running_events().empty());
}

TEST_F(GamePlayTest, MissingExecutable) {
  // The client sits outside the install folder, reachable only by climbing.
  fs::copy_file(VDM_TEST_CLIENT, dir.path() / "outside-game");
  struct Case {
    const char* what;
    std::optional<std::string> exe;  // none: no installed.json at all
  };
  const Case cases[] = {
      {"no index", std::nullopt},        {"no exe", ""},
      {"climbs out", "../outside-game"}, {"climbs out inside", "bin/../../outside-game"},
      {"absent file", "bin/nothing"},
  };
  for (const auto& c : cases) {
    fs::remove_all(install_dir() / ".vdmlauncher");
    if (c.exe) {
      Installed idx;
      idx.version = "1.0.0";
      if (!c.exe->empty()) idx.exe = *c.exe;
      save_installed(t.game().install_target(), idx);
    }
    EXPECT_EQ(game_play(t.app, {}), (json{{"error", "missing-exe"}, {"ok", false}})) << c.what;
  }
  EXPECT_TRUE(started().empty());
  EXPECT_TRUE(running_events().empty());
}

// Play judges the folder again on the descriptor it starts from: after a
// "ready" check, another user may have put its own folder in place, or the
// client, or a folder on its way, may have become another user's or
// writable by others. Nothing is started then, with the reason's code.
TEST_F(GamePlayTest, FolderChangedAfterTheCheckIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const fs::path game = install_dir();
  const fs::path bin = game / "bin";
  const fs::path client = bin / "game";
  const std::string other = "pasta insegura, de outro usuario: ";
  const std::string writable = "pasta insegura, outros usuarios podem alterar: ";
  struct Case {
    const char* what;
    std::function<void()> change;
    json reply;
  };
  const Case cases[] = {
      {"the folder swapped for another user's",
       [&] {
         // Theirs holds a client and an index naming it, all theirs.
         const fs::path theirs = dir.path() / "theirs";
         fs::copy(game, theirs, fs::copy_options::recursive);
         for (auto& e : fs::recursive_directory_iterator(theirs))
           ASSERT_EQ(::lchown(e.path().c_str(), 64000, 64000), 0);
         ASSERT_EQ(::chown(theirs.c_str(), 64000, 64000), 0);
         fs::rename(game, dir.path() / "game.checked");
         fs::rename(theirs, game);
       },
       json{{"error", "folder-foreign"}, {"message", other + game.string()}, {"ok", false}}},
      {"the folder swapped for another user's link to a folder of ours",
       [&] {
         fs::rename(game, dir.path() / "game.checked");
         fs::create_directory_symlink(dir.path() / "game.checked", game);
         ASSERT_EQ(::lchown(game.c_str(), 64000, 64000), 0);
       },
       json{{"error", "folder-foreign"}, {"message", other + game.string()}, {"ok", false}}},
      {"the client another user's",
       [&] { ASSERT_EQ(::chown(client.c_str(), 64000, 64000), 0); },
       json{{"error", "folder-foreign"}, {"message", other + client.string()}, {"ok", false}}},
      {"its folder anyone can write",
       [&] { fs::permissions(bin, static_cast<fs::perms>(0777)); },
       json{{"error", "folder-writable"}, {"message", writable + bin.string()}, {"ok", false}}},
      {"the client a link to a program elsewhere",
       [&] {
         fs::copy_file(VDM_TEST_CLIENT, dir.path() / "elsewhere");
         fs::remove(client);
         fs::create_symlink(dir.path() / "elsewhere", client);
       },
       json{{"error", "missing-exe"}, {"ok", false}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game);
    fs::remove_all(dir.path() / "game.checked");
    fs::remove(dir.path() / "elsewhere");
    fs::create_directories(game);
    install_client("bin/game", {});
    c.change();
    EXPECT_EQ(game_play(t.app, {}), c.reply);
    EXPECT_TRUE(started().empty());
    EXPECT_EQ(t.shared().running_clients.load(), 0u);
  }
  EXPECT_TRUE(running_events().empty());
}

TEST_F(GamePlayTest, UnstartableExecutableGivesTheSystemText) {
  fs::create_directories(install_dir() / "bin/folder");
  Installed idx;
  idx.version = "1.0.0";
  idx.exe = "bin/folder";
  save_installed(t.game().install_target(), idx);
  json r = game_play(t.app, {});
  EXPECT_EQ(r["ok"], false);
  EXPECT_EQ(r["error"], "Permission denied");
  EXPECT_EQ(t.shared().running_clients.load(), 0u);
  EXPECT_TRUE(running_events().empty());
}

TEST_F(GamePlayTest, IndexArgumentsComeFirstAndRunInTheInstallFolder) {
  t.shell->set_main_window(false);
  // A relative install folder must still find the client after the chdir.
  const fs::path was = fs::current_path();
  fs::current_path(dir.path());
  Settings s = t.settings();
  s.installDir = "game";
  save_settings(*t.app->settings, s);

  EXPECT_EQ(game_play(t.app, {"--vdm-viewer", "--vdm-clips=1"}), (json{{"ok", true}}));
  fs::current_path(was);
  ASSERT_TRUE(wait_clients(0));
  auto runs = started();
  ASSERT_EQ(runs.size(), 1u);  // its record is in the install folder: that was its cwd
  EXPECT_EQ(runs[0],
            (std::vector<std::string>{"--fixed", "two words", "--vdm-viewer", "--vdm-clips=1"}));
}

// The launcher's own descriptors (the web view's sockets, files the toolkit
// keeps open across exec) stay behind: a client sees only 0 to 2.
TEST_F(GamePlayTest, ClientSeesOnlyTheStandardDescriptors) {
  t.shell->set_main_window(false);
  const int leaked = ::open("/dev/null", O_RDONLY);  // no close-on-exec, like theirs
  ASSERT_GE(leaked, 3);
  EXPECT_EQ(game_play(t.app, {}), (json{{"ok", true}}));
  ASSERT_TRUE(wait_clients(0));
  ::close(leaked);
  std::vector<std::string> seen;
  for (const auto& e : fs::directory_iterator(install_dir()))
    if (e.path().filename().string().rfind("fds-", 0) == 0)
      seen.push_back(test::read_file(e.path()));
  EXPECT_EQ(seen, std::vector<std::string>{"0 1 2"});
}

TEST_F(GamePlayTest, TwoClientsOnlyTheLastExitReportsAndChecks) {
  t.shell->set_main_window(false);
  hold("a");
  hold("b");
  ASSERT_EQ(game_play(t.app, {"--vdm-hold=a"}), (json{{"ok", true}}));
  ASSERT_EQ(game_play(t.app, {"--vdm-hold=b"}), (json{{"ok", true}}));
  EXPECT_EQ(t.shared().running_clients.load(), 2u);
  EXPECT_EQ(running_events(), (std::vector<json>{true, true}));

  release("a");
  // The first exit's watcher lowers the count and ends there, reporting nothing.
  ASSERT_TRUE(wait_clients(1));
  EXPECT_EQ(running_events(), (std::vector<json>{true, true}));
  EXPECT_EQ(cdn.requests("/client/latest.json"), 0u);

  release("b");
  ASSERT_TRUE(wait_clients(0));
  ASSERT_TRUE(t.shell->wait_until([&] { return running_events().size() == 3; }));
  EXPECT_EQ(running_events(), (std::vector<json>{true, true, false}));
  settle();
  EXPECT_EQ(cdn.requests("/client/latest.json"), 1u);
}

TEST_F(GamePlayTest, WindowPolicyAndItsUndoOnExit) {
  struct Case {
    const char* on_play;
    bool window;
    std::vector<std::string> at_start;
  };
  const std::vector<std::string> restore = {"unminimize", "show", "focus"};
  const Case cases[] = {
      {"minimize", true, {"minimize"}}, {"tray", true, {"hide"}}, {"keep", true, {}},
      {"Minimize", true, {}},           {"tray", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.on_play) + (c.window ? "" : " (no window)"));
    Settings s = t.settings();
    s.onPlay = c.on_play;
    save_settings(*t.app->settings, s);
    t.shell->set_main_window(c.window);
    t.shell->clear_window_ops();
    set_game_state(t.game(), {{"status", "ready"}});
    hold("h");
    ASSERT_EQ(game_play(t.app, {"--vdm-hold=h"}), (json{{"ok", true}}));
    EXPECT_EQ(t.shell->window_ops(), c.at_start);
    EXPECT_EQ(t.shared().hidden_by_play.load(), !c.at_start.empty());
    release("h");
    ASSERT_TRUE(wait_clients(0));
    auto expected = c.at_start;
    if (!c.at_start.empty()) expected.insert(expected.end(), restore.begin(), restore.end());
    settle();  // the watcher has done all it does
    EXPECT_EQ(t.shell->window_ops(), expected);
    EXPECT_FALSE(t.shared().hidden_by_play.load());
    EXPECT_TRUE(t.shell->exit_codes().empty());
  }
}

TEST_F(GamePlayTest, ClientThatEndsAtOnceStillGetsTheWindowBack) {
  Settings s = t.settings();
  s.onPlay = "tray";
  save_settings(*t.app->settings, s);
  // The window work at start is slow enough for the client to be gone by then.
  t.shell->set_window_query_delay(100ms);
  for (int i = 0; i < 3; ++i) {
    t.shell->clear_window_ops();
    set_game_state(t.game(), {{"status", "ready"}});
    ASSERT_EQ(game_play(t.app, {}), (json{{"ok", true}}));
    ASSERT_TRUE(wait_clients(0));
    settle();
    EXPECT_EQ(t.shell->window_ops(),
              (std::vector<std::string>{"hide", "unminimize", "show", "focus"}));
  }
}

TEST_F(GamePlayTest, CloseExitsAfterTheDelayWhileTheClientRuns) {
  EXPECT_EQ(kExitAfterPlayDelay, 1500ms);
  Settings s = t.settings();
  s.onPlay = "close";
  save_settings(*t.app->settings, s);
  hold("h");
  const auto delay = 200ms;
  auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(game_play(t.app, {"--vdm-hold=h"}, delay), (json{{"ok", true}}));
  EXPECT_TRUE(t.shared().quitting.load());
  EXPECT_FALSE(t.shared().hidden_by_play.load());
  EXPECT_TRUE(t.shell->window_ops().empty());
  ASSERT_TRUE(t.shell->wait_until([&] { return !t.shell->exit_codes().empty(); }));
  EXPECT_GE(std::chrono::steady_clock::now() - start, delay);
  EXPECT_EQ(t.shell->exit_codes(), (std::vector<int>{0}));
  EXPECT_EQ(t.shared().running_clients.load(), 1u);  // the client runs on
  release("h");
  ASSERT_TRUE(wait_clients(0));
}

}  // namespace
}  // namespace vdm
