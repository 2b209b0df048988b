// The start-up task: which first-check outcomes update by themselves, the
// launcher update checks that follow, and the periodic round's conditions.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "app/startup_task.hpp"
#include "async/runtime.hpp"
#include "formats/formats.hpp"
#include "support/cdn_fixture.hpp"
#include "support/fake_shell.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vdm {
namespace {

asio::awaitable<Unit> run_startup(AppHandle app, StartupTimings timings) {
  co_await startup_task(std::move(app), timings);
  co_return Unit{};
}

class StartupTaskTest : public ::testing::Test {
 public:
  void SetUp() override {
    auto rel =
        tooling::build_release({{"bin/game", "new client"}, {"data/pack", std::string(5000, 'p')}},
                               {.version = "2.0.0", .exe = "bin/game"});
    ASSERT_TRUE(rel.ok());
    cdn.publish(*rel);
    fs::create_directories(dir.path() / "data");
  }

  void TearDown() override {
    t.shell->wait_until([&] { return !t.game().is_busy.load(); }, 5s);
    wait_self_check_done();
  }

  // The launcher update check runs beside the task; it ends before the next case.
  void wait_self_check_done() {
    if (!t.app) return;
    auto su = self_update_of(t.app);
    t.shell->wait_until([&] { return !su->self_check_running.load() && self_checks() > 0; }, 20s);
  }

  void make_app(bool auto_update) {
    Settings s;
    s.autoUpdate = auto_update;
    t = test::make_test_app(dir.path() / "data", dir.path() / "game", s);
  }

  fs::path game() const { return dir.path() / "game"; }

  // An older installation: the check finds files to fetch.
  void install_old() {
    test::write_file(game() / "bin/game", "old client");
    Installed idx;
    idx.version = "1.0.0";
    idx.exe = "bin/game";
    save_installed(t.game().install_target(), idx);
  }

  std::size_t object_requests() const {
    std::size_t n = 0;
    for (const auto& r : cdn.log())
      if (r.path.rfind("/client/objects/", 0) == 0) ++n;
    return n;
  }

  std::size_t self_checks() const {
    std::size_t n = 0;
    for (const auto& p : t.shell->sink().payloads("self:state"))
      if (p.value("status", "") == "checking") ++n;
    return n;
  }

  test::TempDir dir;
  test::CdnFixture cdn;
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  test::TestApp t;
};

TEST_F(StartupTaskTest, FirstCheckUpdatesOnlyWhereTheUserNeedNotBeAsked) {
  struct Case {
    const char* what;
    bool auto_update;
    std::function<void(StartupTaskTest&)> prepare;
    const char* first_outcome;
    bool updates;
  };
  const Case cases[] = {
      {"needs-update, autoUpdate on", true, [](auto& f) { f.install_old(); }, "needs-update", true},
      {"needs-update, autoUpdate off", false, [](auto& f) { f.install_old(); }, "needs-update",
       false},
      {"first installation", true, [](auto&) {}, "needs-install", false},
      {"interrupted installation", true,
       [](auto& f) { fs::create_directories(f.game() / ".vdmlauncher/parts"); }, "needs-install",
       true},
      {"interrupted, autoUpdate off", false,
       [](auto& f) { fs::create_directories(f.game() / ".vdmlauncher"); }, "needs-install", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game());
    cdn.clear_log();
    make_app(c.auto_update);
    c.prepare(*this);

    const auto delay = 100ms;
    auto start = std::chrono::steady_clock::now();
    block_on(startup_task(t.app, {.first_self_check_delay = delay, .period = 1h, .rounds = 0}));
    EXPECT_GE(std::chrono::steady_clock::now() - start, delay);

    auto statuses = t.shell->sink().statuses();
    EXPECT_NE(std::find(statuses.begin(), statuses.end(), c.first_outcome), statuses.end());
    EXPECT_EQ(object_requests() > 0, c.updates);
    EXPECT_EQ(wire_name(game_status(t.game())), c.updates ? "ready" : c.first_outcome);
    if (c.updates) { EXPECT_EQ(test::read_file(game() / "bin/game"), "new client"); }
    EXPECT_EQ(cdn.requests("/client/latest.json"), 1u);

    // The launcher update check comes after the whole first phase.
    auto events = t.shell->sink().events();
    std::size_t last_game = 0, first_self = events.size();
    for (std::size_t i = 0; i < events.size(); ++i) {
      if (events[i].name == "game:state") last_game = i;
      if (events[i].name == "self:state" && first_self == events.size()) first_self = i;
    }
    EXPECT_EQ(self_checks(), 1u);
    EXPECT_GT(first_self, last_game);
    wait_self_check_done();
  }
}

TEST_F(StartupTaskTest, PeriodicRoundChecksOnlyWhenNothingElseGoesOn) {
  struct Case {
    const char* what;
    std::string status;
    std::uint64_t clients;
    bool busy;
    bool checks;
  };
  const Case cases[] = {
      {"ready", "ready", 0, false, true},
      {"idle", "idle", 0, false, true},
      {"error", "error", 0, false, true},
      {"paused", "paused", 0, false, false},
      {"needs-update", "needs-update", 0, false, false},
      {"needs-install", "needs-install", 0, false, false},
      {"checking", "checking", 0, false, false},
      {"verifying", "verifying", 0, false, false},
      {"updating", "updating", 0, false, false},
      {"client running", "ready", 1, false, false},
      {"engine busy", "ready", 0, true, false},
  };
  const auto period = 250ms;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(game());
    cdn.clear_log();
    make_app(false);
    auto task = spawn_joinable(
        run_startup(t.app, {.first_self_check_delay = 0ms, .period = period, .rounds = 1}));
    // Once the first check has recorded its outcome, set the scene for the
    // periodic round, which comes a period later.
    ASSERT_TRUE(t.shell->sink().wait_for_status("needs-install").has_value());
    ASSERT_TRUE(t.shell->wait_until([&] { return !t.game().is_busy.load(); }));
    set_game_state(t.game(), {{"status", c.status}});
    t.shared().running_clients = c.clients;
    t.game().is_busy = c.busy;
    ASSERT_TRUE(block_on(task.join()).ok()) << "the start-up task ended with a failure";

    // The test gives back only the flag it took; one a check the round
    // started holds is that check's to give back.
    if (c.busy) t.game().is_busy = false;
    // The launcher update check runs in every round whatever the game does.
    // The round starts it after its decision on the game check, and the task
    // threads take tasks in the order they were started: a game check the
    // round started holds the engine busy before that update check has
    // fetched anything. Once the update check has ended and the engine is
    // idle, such a check has made its request.
    EXPECT_TRUE(t.shell->wait_until([&] { return self_checks() == 2; }));
    wait_self_check_done();
    EXPECT_TRUE(t.shell->wait_until([&] {
      return !t.game().is_busy.load() && cdn.requests("/client/latest.json") >= (c.checks ? 2u : 1u);
    }));
    EXPECT_EQ(cdn.requests("/client/latest.json"), c.checks ? 2u : 1u);
    t.shared().running_clients = 0;
  }
}

// A release server that accepts connections and never answers holds the
// launcher update check in its TLS handshake; the game checks go on.
TEST_F(StartupTaskTest, AStuckLauncherUpdateCheckNeverHoldsTheGameChecks) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(fd, 16), 0);
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  const std::string silent = "https://127.0.0.1:" + std::to_string(ntohs(a.sin_port));
  test::ScopedEnv to_silent{"VDM_CDN", silent.c_str()};
  make_app(false);
  t.game().timings.request_limit = 300ms;  // the game checks fail offline soon

  auto task = spawn_joinable(
      run_startup(t.app, {.first_self_check_delay = 0ms, .period = 50ms, .rounds = 3}));
  ASSERT_TRUE(block_on(task.join()).ok());
  // The periodic game checks ran while the launcher update check was still in
  // its handshake (its own 8 s limit ends it, after them).
  std::size_t game_checks = 0;
  bool self_error = false;
  EXPECT_TRUE(t.shell->wait_until([&] {
    game_checks = 0;
    self_error = false;
    std::string game_status;
    for (const auto& e : t.shell->sink().events()) {
      const std::string status = e.payload.value("status", "");
      if (e.name == "self:state" && status == "error") self_error = true;
      if (e.name != "game:state") continue;
      if (status == "checking" && game_status != "checking" && !self_error) ++game_checks;
      game_status = status;
    }
    return game_checks >= 2 || self_error;
  }));
  EXPECT_GE(game_checks, 2u);
  EXPECT_EQ(self_checks(), 1u);
  // Closing the listener resets the queued connections: the check ends.
  close(fd);
}

}  // namespace
}  // namespace vdm
