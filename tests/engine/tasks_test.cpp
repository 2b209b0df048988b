// The engine's task bodies: which checks go on into an update.
#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "async/runtime.hpp"
#include "engine/check.hpp"
#include "engine/tasks.hpp"
#include "engine/update.hpp"
#include "support/cdn_fixture.hpp"
#include "support/game_fixture.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace vdm;
using vdm::test::read_file;

namespace {

struct TasksTest : ::testing::Test {
  test::GameFixture g;
  test::CdnFixture cdn;
  test::ScopedEnv env{"VDM_CDN", cdn.base().c_str()};
  bool auto_update = true;
  tooling::Release v1, v2;

  TasksTest() {
    g.ctx->timings.retry_unit = 1ms;
    g.ctx->timings.reporter_tick = 10ms;
    auto folder = g.dir.string();
    g.ctx->current_settings = [this, folder] {
      Settings s;
      s.installDir = folder;
      s.autoUpdate = auto_update;
      return s;
    };
    v1 = *tooling::build_release({{"bin/game", "v1"}, {"data/a", std::string(1000, 'a'), true}},
                                 {.version = "1", .exe = "bin/game"});
    v2 = *tooling::build_release({{"bin/game", "v2"}, {"data/a", std::string(1000, 'a'), true}},
                                 {.version = "2", .exe = "bin/game"});
  }
  ~TasksTest() override { g.ctx->http_client.reset(); }

  // v1 installed by a run, v2 published.
  void installed_then_new_release() {
    cdn.publish(v1);
    block_on(run_update_guarded(g.ctx));
    ASSERT_EQ(game_status(*g.ctx), GameStatus::ready);
    cdn.publish(v2);
    g.sink->clear();
    cdn.clear_log();
  }
  std::size_t object_requests() {
    std::size_t n = 0;
    for (const auto& r : cdn.log())
      if (r.path.find("/objects/") != std::string::npos) ++n;
    return n;
  }
  bool updated() {
    return g.sink->statuses().back() == "ready" && game_state_copy(*g.ctx)["justUpdated"] == true;
  }
};

}  // namespace

TEST_F(TasksTest, OnlyAnAutomaticCheckWithAutoUpdateUpdatesAnInstalledGame) {
  struct Case {
    bool auto_;
    bool auto_update;
    bool updates;
  };
  for (auto k : {Case{true, true, true}, Case{true, false, false}, Case{false, true, false}}) {
    SCOPED_TRACE(::testing::Message() << "auto " << k.auto_ << " autoUpdate " << k.auto_update);
    clear_transfer_state(*g.ctx);
    fs::remove_all(g.dir);
    fs::create_directories(g.dir);
    installed_then_new_release();
    auto_update = k.auto_update;
    block_on(check_task(g.ctx, k.auto_));
    EXPECT_EQ(updated(), k.updates);
    EXPECT_EQ(read_file(g.path("bin/game")), k.updates ? "v2" : "v1");
    if (!k.updates) { EXPECT_EQ(game_status(*g.ctx), GameStatus::needs_update); }
  }
}

TEST_F(TasksTest, AutomaticCheckNeverStartsAFirstInstall) {
  cdn.publish(v1);
  block_on(check_task(g.ctx, true));
  EXPECT_EQ(game_status(*g.ctx), GameStatus::needs_install);
  EXPECT_EQ(object_requests(), 0u);
}

TEST_F(TasksTest, SpawnedCheckRunsDetached) {
  cdn.publish(v1);
  spawn_game_check(g.ctx, false);
  EXPECT_TRUE(g.sink->wait_for_status("needs-install", 5s));
}

TEST_F(TasksTest, UpdateTaskChecksFirstOnAFreshContext) {
  cdn.publish(v1);
  block_on(update_task(g.ctx));
  EXPECT_TRUE(updated());
  EXPECT_EQ(read_file(g.path("bin/game")), "v1");
}

TEST_F(TasksTest, RepairDigestsEverythingAndUpdatesWhateverAutoUpdateSays) {
  installed_then_new_release();
  cdn.publish(v1);  // back to the installed release
  auto_update = false;

  // All files match: everything is digested, nothing fetched.
  block_on(repair_task(g.ctx));
  EXPECT_EQ(game_status(*g.ctx), GameStatus::ready);
  EXPECT_EQ(game_state_copy(*g.ctx)["justUpdated"], false);
  EXPECT_EQ(object_requests(), 0u);
  auto statuses = g.sink->statuses();
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "verifying"), statuses.end());

  // Same size, same time, other bytes: only a full check can tell.
  auto mtime = g.mtime_ms("data/a");
  vdm::test::write_file(g.path("data/a"), std::string(1000, 'z'));
  g.set_mtime_ms("data/a", mtime);
  block_on(repair_task(g.ctx));
  EXPECT_TRUE(updated());
  EXPECT_EQ(read_file(g.path("data/a")), std::string(1000, 'a'));
}

TEST_F(TasksTest, RepairWhileBusyDoesNothing) {
  cdn.publish(v1);
  g.ctx->is_busy = true;
  block_on(repair_task(g.ctx));
  block_on(update_task(g.ctx));
  block_on(check_task(g.ctx, true));
  EXPECT_EQ(g.sink->size(), 0u);
  EXPECT_TRUE(cdn.log().empty());
}
