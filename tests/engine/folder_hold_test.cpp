// An operation works in the install folder it holds, whatever happens to the
// folder's path meanwhile, and a folder another user left on a release
// file's way is moved aside instead of stopping every run.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <atomic>
#include <future>
#include <map>
#include <set>

#include "base/folder_hold.hpp"
#include "engine/update_fixture.hpp"

using namespace vdm;
using namespace vdm::test;

namespace {

// Join handles carry a value; the engine's guarded tasks have none.
asio::awaitable<Unit> unit_of(asio::awaitable<void> task) {
  co_await std::move(task);
  co_return Unit{};
}

// Runs `task` until it asks the CDN for `path` (so it holds its folder by
// then), holds that answer while the install folder `dir` is renamed to
// `away` and a new folder put at its path, held by a second operation of
// this process, then lets the answer go and waits for the task to end.
void run_while_path_is_held_again(CdnFixture& cdn, const std::string& path, const fs::path& dir,
                                  const fs::path& away, asio::awaitable<void> task) {
  auto body = cdn.body(path);
  ASSERT_TRUE(body) << path;
  struct Gate {
    std::atomic<bool> seen{false};
    std::promise<void> arrived, go;
    std::shared_future<void> go_seen = go.get_future().share();
  };
  auto gate = std::make_shared<Gate>();
  cdn.handle(path, [gate, bytes = *body](const httplib::Request&, httplib::Response& res) {
    if (!gate->seen.exchange(true)) gate->arrived.set_value();
    // A bound only so that a broken test ends instead of hanging.
    (void)gate->go_seen.wait_for(std::chrono::seconds(60));
    res.set_content(bytes, "application/octet-stream");
  });
  auto job = spawn_joinable(unit_of(std::move(task)));
  gate->arrived.get_future().wait();
  fs::rename(dir, away);
  fs::create_directories(dir);
  auto second = FolderHold::take(dir, false);
  gate->go.set_value();
  ASSERT_TRUE(block_on(job.join()));
  ASSERT_TRUE(second) << second.error().text;
}

std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> out;
  for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

}  // namespace

// A check holds the folder it judged: with the path swapped and held by a
// second operation while the release is on its way, the check verifies and
// indexes the folder it holds, and the other folder gets nothing.
TEST_F(UpdateTest, CheckWorksInItsOwnHoldWhenThePathIsHeldAgain) {
  auto rel = small_release("1");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  fs::remove(g.dir / ".vdmlauncher/installed.json");  // the check digests and writes it anew
  clear_transfer_state(*g.ctx);

  const fs::path checked = g.dir.string() + ".checked";
  run_while_path_is_held_again(cdn, "/client/latest.json", g.dir, checked,
                               check_game_guarded(g.ctx, false));

  EXPECT_EQ(state()["status"], "ready") << state().dump();
  EXPECT_TRUE(fs::exists(checked / ".vdmlauncher/installed.json"));
  EXPECT_TRUE(names_in(g.dir).empty());
  (void)rel;
}

// The same for an update run: the second hold's folder, at the run's path,
// receives neither a file nor the index; the run's own folder gets both.
TEST_F(UpdateTest, RunWritesOnlyToItsOwnHoldWhenThePathIsHeldAgain) {
  small_release("1");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  auto rel = publish({{"bin/game", "#!game 2"},
                      {"data/a.bin", pattern(300000, 2)},
                      {"data/b.pak", std::string(500000, 'b') + "1", true},
                      {"data/old.txt", "old"}},
                     "2");
  check();
  ASSERT_EQ(state()["status"], "needs-update") << state().dump();

  const fs::path ran = g.dir.string() + ".ran";
  run_while_path_is_held_again(cdn, cdn.object_url_path(rel.files.at(1)),  // data/a.bin
                               g.dir, ran, run_update_guarded(g.ctx));

  EXPECT_EQ(state()["status"], "ready") << state().dump();
  EXPECT_EQ(read_file(ran / "data/a.bin"), pattern(300000, 2));
  EXPECT_EQ(read_file(ran / "bin/game"), "#!game 2");
  EXPECT_NE(read_file(ran / ".vdmlauncher/installed.json").find("\"2\""), std::string::npos);
  EXPECT_TRUE(names_in(g.dir).empty());
}

namespace {

// This process as another local user, the player, until it ends: real, effective
// and file-system ids, for every thread (glibc applies set*id to all), with
// root kept as the saved id to come back to.
struct AsPlayer {
  bool ok = false;
  AsPlayer(uid_t uid, gid_t gid) {
    ok = ::setresgid(gid, gid, 0) == 0 && ::setresuid(uid, uid, 0) == 0;
  }
  ~AsPlayer() {
    (void)::setresuid(0, 0, 0);
    (void)::setresgid(0, 0, 0);
  }
  AsPlayer(const AsPlayer&) = delete;
  AsPlayer& operator=(const AsPlayer&) = delete;
};

void chown_tree(const fs::path& p, uid_t uid) {
  ASSERT_EQ(::lchown(p.c_str(), uid, uid), 0) << p << ": " << std::strerror(errno);
  if (!fs::is_directory(fs::symlink_status(p))) return;
  for (auto& e : fs::recursive_directory_iterator(p)) {
    ASSERT_EQ(::lchown(e.path().c_str(), uid, uid), 0) << e.path();
  }
}

}  // namespace

// A folder of another user, with content the player may not delete, left at
// a release folder (at the top, and deeper in a folder of the player's):
// the run moves it where no release path reaches, goes on, and tells the
// page once what moved where. The second run finds nothing to move.
TEST_F(UpdateTest, AnotherUsersLeftoverFolderIsMovedAsideOnce) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as two users";
  constexpr uid_t kPlayer = 64010, kOther = 64011;
  auto rel = publish({{"bin/game", "#!game 1"},
                      {"data/a.bin", pattern(3000, 1)},
                      {"bin/lib/x.so", "lib"}},
                     "1");
  fs::permissions(g.tmp.path(), static_cast<fs::perms>(0755));
  write_file(g.dir / "data/theirs.txt", "theirs");
  write_file(g.dir / "bin/lib/deep.txt", "theirs too");
  chown_tree(g.dir, kPlayer);
  chown_tree(g.dir / "data", kOther);
  chown_tree(g.dir / "bin/lib", kOther);

  {
    AsPlayer player(kPlayer, kPlayer);
    ASSERT_TRUE(player.ok) << std::strerror(errno);
    run();
  }
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  expect_installed(rel);

  // Each notice once (records repeat the last one until the next), and each
  // move in one notice only.
  std::vector<json> notices;
  for (auto& p : g.sink->payloads("game:state"))
    if (p.contains("notice") && (notices.empty() || p["notice"] != notices.back()))
      notices.push_back(p["notice"]);
  std::map<std::string, std::string> moved;
  std::set<std::uint64_t> ids;
  for (const auto& notice : notices) {
    EXPECT_EQ(notice["code"], "moved-aside");
    EXPECT_TRUE(ids.insert(notice["id"].get<std::uint64_t>()).second) << "told once";
    for (const auto& m : notice["moved"]) {
      EXPECT_FALSE(moved.contains(m["from"])) << "told once: " << m["from"];
      moved[m["from"]] = m["to"];
      EXPECT_NE(notice["message"].get<std::string>().find(m["to"].get<std::string>()),
                std::string::npos);
    }
  }
  ASSERT_EQ(moved.size(), 2u);
  for (const auto& [from, theirs] :
       std::vector<std::pair<std::string, std::string>>{{"data", "theirs.txt"},
                                                        {"bin/lib", "deep.txt"}}) {
    SCOPED_TRACE(from);
    ASSERT_TRUE(moved.contains((g.dir / from).string()));
    const fs::path to = moved[(g.dir / from).string()];
    EXPECT_EQ(read_file(to / theirs), from == "data" ? "theirs" : "theirs too");
    struct stat st {};
    ASSERT_EQ(::stat(to.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOther);
    // No release path can name it: beneath ".vdmlauncher", or a name with ':'.
    const std::string rel_to = to.lexically_relative(g.dir).string();
    EXPECT_TRUE(rel_to.starts_with(".vdmlauncher/") || !release_key(rel_to)) << rel_to;
  }
  for (const char* made : {"data", "bin/lib"}) {
    struct stat st {};
    ASSERT_EQ(::stat((g.dir / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, kPlayer) << made;
  }

  {
    AsPlayer player(kPlayer, kPlayer);
    ASSERT_TRUE(player.ok);
    clear_transfer_state(*g.ctx);
    run();
  }
  EXPECT_EQ(state()["status"], "ready") << state().dump();
  EXPECT_EQ(state()["notice"], notices.back()) << "no new notice";
}
