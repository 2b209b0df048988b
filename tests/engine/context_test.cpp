/*
 * Tests for the shared game context. set_game_state merges a JSON patch into the state object key
 * by key, then sends the whole object to the context's sink as "game:state" after releasing its
 * lock, in the order the patches were merged; a missing or throwing sink changes nothing.
 * game_status reads the "status" key, clear_transfer_state drops the stored release lists, and
 * game_installed checks the saved index against what is on disk.
 */
#include "engine/context.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "support/recording_sink.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using test::TempDir;

struct ContextTest : ::testing::Test {
  std::shared_ptr<test::RecordingSink> sink = std::make_shared<test::RecordingSink>();
  GameContext ctx;
  // Every set_game_state call in these tests is counted through this recording sink, so the number
  // of snapshots checks that each patch emitted exactly once.
  ContextTest() { ctx.app_handle = sink; }
};

TEST_F(ContextTest, FreshContext) {
  EXPECT_EQ(game_state_copy(ctx), json({{"status", "idle"}}));
  EXPECT_EQ(game_status(ctx), GameStatus::idle);
  EXPECT_FALSE(ctx.pause_requested->load());
  EXPECT_FALSE(ctx.is_busy.load());
  EXPECT_FALSE(ctx.last_manifest);
  EXPECT_FALSE(ctx.pending);
  EXPECT_TRUE(ctx.obsolete_files.empty());
}

TEST_F(ContextTest, PatchesMergeKeyByKeyAndEmitTheWholeObject) {
  set_game_state(
      ctx,
      {{"status", "needs-update"}, {"obsolete", 3}, {"download", {{"files", 2}, {"bytes", 9}}}});
  set_game_state(ctx, {{"status", "updating"}, {"progress", {{"done", 1}, {"total", 9}}}});
  set_game_state(ctx, {{"progress", {{"done", 5}}}});  // nested objects are replaced whole
  // A null value is stored as a null key rather than removing the key: "progress" stays in the
  // state from here on, as the expected object shows.
  set_game_state(ctx, {{"progress", nullptr}});
  set_game_state(ctx, {{"status", "ready"}, {"download", nullptr}, {"justUpdated", true}});

  json expected = {{"status", "ready"},
                   {"obsolete", 3},
                   {"download", nullptr},
                   {"progress", nullptr},
                   {"justUpdated", true}};
  EXPECT_EQ(game_state_copy(ctx), expected);

  auto states = sink->payloads("game:state");
  ASSERT_EQ(states.size(), 5u);
  EXPECT_EQ(states[1]["obsolete"], 3);  // the whole object, not the patch
  EXPECT_EQ(states[2]["progress"], json({{"done", 5}}));
  // The fourth snapshot shows the whole merged object with "progress" now null, and "download"
  // still as the first patch set it.
  EXPECT_EQ(states[3], json({{"status", "updating"},
                             {"obsolete", 3},
                             {"download", {{"files", 2}, {"bytes", 9}}},
                             {"progress", nullptr}}));
  EXPECT_EQ(states[4], expected);
  EXPECT_EQ(to_string(states[4]).find("{\"download\""), 0u);  // keys come out sorted
}

TEST_F(ContextTest, NonObjectPatchStillEmitsTheUnchangedState) {
  set_game_state(ctx, {{"status", "ready"}});
  // Each of these four patches merges nothing but still emits, so one object patch plus four
  // others gives five identical snapshots.
  for (const json& patch : {json(nullptr), json("error"), json::array({"status", "x"}), json(1)})
    set_game_state(ctx, patch);
  auto states = sink->payloads("game:state");
  ASSERT_EQ(states.size(), 5u);
  for (const auto& s : states) EXPECT_EQ(s, json({{"status", "ready"}}));
}

// A sink that reads the state back while it is being told of it, and patches
// it once: it would deadlock if the emission happened under the state lock,
// or if a patch from inside the sink waited for its own emission.
class ReentrantSink final : public EventSink {
 public:
  // Set before the sink is attached to the context, so emit can read the state back and patch it.
  GameContext* ctx = nullptr;
  std::vector<json> seen;
  void emit(std::string_view, const json& payload) override {
    seen.push_back(payload);
    EXPECT_EQ(payload, game_state_copy(*ctx));
    // Only the first snapshot patches, so the nested call emits once more and the chain stops at
    // two entries in seen.
    if (seen.size() == 1) set_game_state(*ctx, {{"offline", true}});
  }
};

TEST(GameState, EmitsAfterReleasingTheLock) {
  auto sink = std::make_shared<ReentrantSink>();
  GameContext ctx;
  sink->ctx = &ctx;
  ctx.app_handle = sink;
  set_game_state(ctx, {{"status", "checking"}});
  EXPECT_EQ(sink->seen, (std::vector<json>{{{"status", "checking"}},
                                           {{"status", "checking"}, {"offline", true}}}));
}

class ThrowingSink final : public EventSink {
 public:
  void emit(std::string_view, const json&) override { throw std::runtime_error("window gone"); }
};

TEST(GameState, EmissionFailuresAndMissingSinkChangeNothing) {
  GameContext ctx;
  // With no app_handle the patch is still merged; only the emission is skipped.
  set_game_state(ctx, {{"status", "checking"}});  // no sink at all
  ctx.app_handle = std::make_shared<ThrowingSink>();
  // The exception from emit does not leave set_game_state, and the state check below shows this
  // patch was still merged.
  set_game_state(ctx, {{"offline", true}});
  EXPECT_EQ(game_state_copy(ctx), json({{"status", "checking"}, {"offline", true}}));
}

TEST_F(ContextTest, StatusThatIsNotTextReadsAsIdle) {
  // Null, a number, an object and a boolean all read as idle; only the text "paused" maps to a
  // named status.
  for (const json& status : {json(nullptr), json(3), json({{"a", 1}}), json(true)}) {
    set_game_state(ctx, {{"status", status}});
    EXPECT_EQ(game_status(ctx), GameStatus::idle) << status;
  }
  set_game_state(ctx, {{"status", "paused"}});
  EXPECT_EQ(game_status(ctx), GameStatus::paused);
}

TEST_F(ContextTest, ClearTransferStateForgetsTheReleaseButNotTheState) {
  set_game_state(ctx, {{"status", "needs-update"}});
  ctx.last_manifest = std::make_shared<const Manifest>(
      Manifest{"1", "c.exe", {}, {FileEntry{"a", 1, "h", std::nullopt, 1, false}}});
  ctx.pending = std::vector<FileEntry>{FileEntry{"a", 1, "h", std::nullopt, 1, false}};
  ctx.obsolete_files = {"old.dll"};
  // Only the manifest, the pending list and the obsolete list are dropped; the JSON state keeps
  // "needs-update", as the last check shows.
  clear_transfer_state(ctx);
  EXPECT_FALSE(ctx.last_manifest);
  EXPECT_FALSE(ctx.pending);
  EXPECT_TRUE(ctx.obsolete_files.empty());
  EXPECT_EQ(game_status(ctx), GameStatus::needs_update);
}

TEST_F(ContextTest, ConcurrentPatchesEachEmitACompleteSnapshot) {
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([this, i] {
      for (int k = 0; k < 50; ++k)
        set_game_state(ctx, {{"k" + std::to_string(i), k}, {"status", "updating"}});
    });
  for (auto& t : threads) t.join();
  auto states = sink->payloads("game:state");
  ASSERT_EQ(states.size(), 200u);
  for (const auto& s : states) EXPECT_EQ(s["status"], "updating");
  EXPECT_EQ(game_state_copy(ctx),
            json({{"status", "updating"}, {"k0", 49}, {"k1", 49}, {"k2", 49}, {"k3", 49}}));
}

// Snapshots reach the sink in the order their patches were merged: each
// patch raises one thread's counter by one, so the n-th snapshot emitted
// must hold counters adding up to n. An emission that overtook another
// would show a smaller sum after a larger one.
TEST_F(ContextTest, ConcurrentPatchesAreEmittedInMergeOrder) {
  constexpr int kThreads = 6;
  constexpr int kPatches = 300;
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([this, i] {
      for (int k = 1; k <= kPatches; ++k) set_game_state(ctx, {{"k" + std::to_string(i), k}});
    });
  for (auto& t : threads) t.join();
  auto states = sink->payloads("game:state");
  ASSERT_EQ(states.size(), std::size_t{kThreads * kPatches});
  std::size_t out_of_order = 0;
  for (std::size_t n = 0; n < states.size(); ++n) {
    int sum = 0;
    // A thread that has not patched yet has no key and counts as 0. For example, the third
    // snapshot (n = 2) might hold k0 = 2 and k1 = 1, a sum of 3, which is n + 1.
    for (int i = 0; i < kThreads; ++i) sum += states[n].value("k" + std::to_string(i), 0);
    if (sum != static_cast<int>(n + 1)) ++out_of_order;
  }
  EXPECT_EQ(out_of_order, 0u);
}

InstallTarget target_in(const TempDir& dir) { return InstallTarget{(dir / "game").string(), 4}; }

TEST(GameInstalled, NeedsVersionExeAndSomethingAtTheExePath) {
  TempDir dir;
  GameContext ctx;
  InstallTarget t = target_in(dir);
  // The callable hands back the same target on every call, so each save_installed below rewrites
  // the index that game_installed then reads.
  ctx.install_target = [t] { return t; };
  auto with_index = [&](std::optional<std::string> version, std::optional<std::string> exe) {
    Installed idx;
    idx.version = std::move(version);
    idx.exe = std::move(exe);
    save_installed(t, idx);
    return game_installed(ctx);
  };
  EXPECT_FALSE(game_installed(ctx));  // no index at all
  EXPECT_FALSE(with_index(std::nullopt, "bin/c.exe"));
  EXPECT_FALSE(with_index("1", std::nullopt));
  EXPECT_FALSE(with_index("1", "bin/c.exe"));  // nothing there yet
  test::write_file(fs::path(t.install_dir) / "bin" / "c.exe", "x");
  EXPECT_TRUE(with_index("1", "bin/c.exe"));
  // An empty version string still counts as a version, and a backslash separator names the same
  // file as "bin/c.exe".
  EXPECT_TRUE(with_index("", "bin\\c.exe"));
  EXPECT_FALSE(with_index("1", "C:bin/c.exe"));
  // This path names the same existing file by climbing out of the folder, yet it is refused, as is
  // the drive-relative form above.
  EXPECT_FALSE(with_index("1", "../game/bin/c.exe"));
  EXPECT_TRUE(with_index("1", "bin"));  // a folder counts
  EXPECT_FALSE(with_index("1", ""));
}

}  // namespace
}  // namespace vdm
