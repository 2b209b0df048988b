// The install folder's rules over whole runs: one resolution of a release
// path for every file operation, releases that change a file into a folder
// and back, names near the length limit, sums past 2^64 and file systems out
// of inodes.

#include <climits>
#include <limits>

#include "engine/room.hpp"
#include "engine/update_fixture.hpp"
#include "store/folder_rules.hpp"

using namespace vdm;
using namespace vdm::test;

namespace {

struct FolderRulesTest : UpdateTest {
  // The whole run, then a fresh check over the same files: a folder that
  // converged stays "ready" and fetches nothing more.
  void install_and_recheck() {
    run();
    ASSERT_EQ(state()["status"], "ready") << state().dump();
    const auto fetched = cdn.log().size();
    clear_transfer_state(*g.ctx);
    check();
    EXPECT_EQ(state()["status"], "ready") << state().dump();
    EXPECT_EQ(state()["download"], nullptr);
    run();
    EXPECT_EQ(cdn.log().size(), fetched + 2) << "only the version file and the manifest";
  }
};

}  // namespace

// Backslashes, doubled separators, "." components and a trailing "/" name the
// same files in the check, the finalisation, the index and the client start.
TEST_F(FolderRulesTest, OddlySpeltPathsInstallOnceAndStayReady) {
  auto rel = publish({{"bin\\game", "#!/bin/sh\n"},
                      {"data\\big.bin", pattern(70000, 1)},
                      {"docs//./readme.txt", "read me"},
                      {"notes.txt/", "notes"}},
                     "1", "bin\\game");
  install_and_recheck();
  EXPECT_EQ(read_file(g.path("bin/game")), "#!/bin/sh\n");
  EXPECT_EQ(read_file(g.path("data/big.bin")), pattern(70000, 1));
  EXPECT_EQ(read_file(g.path("docs/readme.txt")), "read me");
  EXPECT_EQ(read_file(g.path("notes.txt")), "notes");
  EXPECT_TRUE(game_installed(*g.ctx));
  std::set<std::string> keys;
  for (const auto& [k, _] : g.index().files) keys.insert(k);
  EXPECT_EQ(keys,
            (std::set<std::string>{"bin/game", "data/big.bin", "docs/readme.txt", "notes.txt"}));
}

// An index written under one spelling and a release under another: the file
// is the release's, never obsolete, and stays.
TEST_F(FolderRulesTest, OtherSpellingInTheIndexNeverDeletesTheLiveFile) {
  publish({{"bin/game", "game"}, {"data\\big.bin", pattern(5000, 2)}}, "1");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  Installed idx = g.index();
  idx.files["data\\big.bin"] = idx.files.at("data/big.bin");  // as an older launcher wrote it
  idx.files.erase("data/big.bin");
  g.save_index(idx);

  publish({{"bin/game", "game 2"}, {"data/big.bin", pattern(5000, 2)}}, "2");
  check();
  EXPECT_EQ(state()["obsolete"], 0);
  run();
  EXPECT_EQ(state()["status"], "ready");
  EXPECT_EQ(read_file(g.path("data/big.bin")), pattern(5000, 2));
  clear_transfer_state(*g.ctx);
  check();
  EXPECT_EQ(state()["status"], "ready");
}

// A file of one release is a folder in the next, and back. What stands in the
// way goes when it is obsolete; a file the index does not know stays, and the
// run says where it stopped.
TEST_F(FolderRulesTest, FileBecomesFolderAndFolderBecomesFile) {
  struct Case {
    const char* name;
    std::vector<tooling::ReleaseFile> first, second;
  };
  const std::vector<Case> cases = {
      {"file to folder",
       {{"bin/game", "g"}, {"data/config.ini", "old config"}},
       {{"bin/game", "g"}, {"data/config.ini/inner.txt", "inner"}}},
      {"folder to file",
       {{"bin/game", "g"}, {"data/config.ini/inner.txt", "inner"}, {"data/config.ini/b/c", "c"}},
       {{"bin/game", "g"}, {"data/config.ini", "new config"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GameFixture fresh;
    auto folder = fresh.dir.string();
    g.ctx->install_target = [this, folder] { return InstallTarget{folder, concurrency}; };
    clear_transfer_state(*g.ctx);
    publish(c.first, "1");
    run();
    ASSERT_EQ(state()["status"], "ready");
    auto second = publish(c.second, "2");
    clear_transfer_state(*g.ctx);
    install_and_recheck();
    for (const auto& [p, bytes] : second.contents) EXPECT_EQ(read_file(fresh.path(p)), bytes) << p;
  }

  // A folder in the way holding a file of the user's: nothing of it goes.
  g.ctx->install_target = [this, folder = g.dir.string()] {
    return InstallTarget{folder, concurrency};
  };
  clear_transfer_state(*g.ctx);
  publish({{"bin/game", "g"}, {"data/config.ini/inner.txt", "inner"}}, "3");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  g.write("data/config.ini/mine.txt", "the user's");
  publish({{"bin/game", "g"}, {"data/config.ini", "new config"}}, "4");
  clear_transfer_state(*g.ctx);
  run();
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"]["code"], "io");
  EXPECT_EQ(read_file(g.path("data/config.ini/mine.txt")), "the user's");
  EXPECT_EQ(read_file(g.path("data/config.ini/inner.txt")), "inner");
  EXPECT_TRUE(files_ending(g.dir, ".vdmnew").empty());
}

// A run killed after its last file leaves the parts folder; the next check,
// finding nothing to fetch, takes it away.
TEST_F(FolderRulesTest, CheckWithNothingToFetchRemovesLeftPartialObjects) {
  publish({{"bin/game", "g"}}, "1");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  write_file(g.dir / ".vdmlauncher" / "parts" / "ab12", "left behind");
  clear_transfer_state(*g.ctx);
  check();
  EXPECT_EQ(state()["status"], "ready");
  EXPECT_FALSE(fs::exists(g.dir / ".vdmlauncher" / "parts"));
}

// Names up to the file system's limit install; their temporary name is a
// shorter sibling that every clean-up still knows by its ".vdmnew" ending.
TEST_F(FolderRulesTest, NamesAtTheLengthLimitInstall) {
  const std::string longest(NAME_MAX, 'n');
  const std::string shorter = std::string(248, 's') + "\xc3\xa9";  // 250 bytes, a 2-byte character
  publish({{"bin/game", "g"}, {"d/" + longest, "longest"}, {"d/" + shorter, "shorter"}}, "1");
  install_and_recheck();
  EXPECT_EQ(read_file(g.path("d/" + longest)), "longest");
  EXPECT_EQ(read_file(g.path("d/" + shorter)), "shorter");

  const fs::path a = temporary_path_for("/x/d/" + longest);
  const fs::path b = temporary_path_for("/x/d/" + std::string(NAME_MAX - 1, 'n') + "m");
  const fs::path c = temporary_path_for("/x/d/" + shorter);
  for (const auto& t : {a, b, c}) {
    EXPECT_EQ(t.parent_path(), fs::path("/x/d"));
    EXPECT_LE(t.filename().string().size(), std::size_t(NAME_MAX));
    EXPECT_TRUE(is_temporary_name(t.filename().string())) << t;
  }
  EXPECT_NE(a, b) << "names sharing their first bytes get their own temporaries";
  EXPECT_EQ(temporary_path_for("/x/a.dll"), fs::path("/x/a.dll.vdmnew"));
  EXPECT_EQ(temporary_path_for("/x/" + std::string(NAME_MAX - 7, 'k')),
            fs::path("/x/" + std::string(NAME_MAX - 7, 'k') + ".vdmnew"));
}

// Sizes a manifest declares add up without wrapping: two objects of 2^63
// bytes are more than any disk, not nothing.
TEST_F(FolderRulesTest, SumsStopAtTheLargestCount) {
  const std::string half = std::to_string(std::uint64_t(1) << 63);
  const std::string h = std::string(64, 'a');
  cdn.put("/client/latest.json", R"({"manifest":"m.json"})");
  cdn.put("/client/m.json", R"({"version":"1","exe":"a","files":[{"p":"a","s":1,"h":")" + h +
                                R"(","c":)" + half + R"(},{"p":"b","s":1,"h":")" + h + R"(","c":)" +
                                half + "}]}");
  const std::string most = std::to_string(std::numeric_limits<std::uint64_t>::max());
  check();
  EXPECT_EQ(state()["download"],
            (json{{"files", 2}, {"bytes", std::numeric_limits<std::uint64_t>::max()}}));
  run();
  EXPECT_EQ(state()["error"]["code"], "disk-space");
  const std::string message = state()["error"]["message"];
  EXPECT_TRUE(message.ends_with(" < " + most + ")")) << message;
  EXPECT_TRUE(cdn.log().size() == 2) << "no object was asked for";

  EXPECT_EQ(add_saturating(std::numeric_limits<std::uint64_t>::max(), 1),
            std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(add_saturating(2, 3), 5u);
}

// Free bytes and free files (inodes) both decide; a file system that keeps no
// inode count decides on bytes alone.
TEST(Room, ShortfallOfBytesOrFiles) {
  struct Case {
    RoomNeeded needed;
    FreeRoom free;
    const char* message;  // "" when it fits
  };
  const Case cases[] = {
      {{100, 10}, {106, 10}, ""},
      {{100, 10}, {105, 10}, ""},
      // The message names the need with the margin it was held against.
      {{100, 10}, {104, 1000}, "espaco livre insuficiente (104 < 105)"},
      {{21, 10}, {22, 1000}, "espaco livre insuficiente (22 < 23)"},  // 22.05 rounds up
      {{21, 10}, {23, 1000}, ""},
      // The margin saturates instead of wrapping round to a small need.
      {{std::numeric_limits<std::uint64_t>::max(), 10}, {1000, 1000},
       "espaco livre insuficiente (1000 < 18446744073709551615)"},
      {{100, 5000}, {1u << 30, 3000}, "espaco livre insuficiente (3000 < 5000 arquivos)"},
      {{100, 5000}, {1u << 30, std::nullopt}, ""},
      {{100, 3000}, {1u << 30, 3000}, ""},
  };
  for (const auto& c : cases) {
    auto r = room_shortfall(c.needed, c.free);
    if (!*c.message) {
      EXPECT_FALSE(r) << r->message;
      continue;
    }
    ASSERT_TRUE(r) << c.message;
    EXPECT_EQ(r->code, ErrorCode::disk_space);
    EXPECT_EQ(r->message, c.message);
  }
  // One file per job, one per folder on the way, two in flight per worker
  // and the parts folder.
  std::vector<FileEntry> jobs = {
      {.p = "a/b/c", .s = 1, .c = 2}, {.p = "a\\b\\d", .s = 3, .c = 4}, {.p = "e", .s = 5, .c = 6}};
  auto n = room_needed(jobs, 2);
  EXPECT_EQ(n.bytes, 21u);
  EXPECT_EQ(n.files, 3u + 2u + 4u + 1u);
}

// Many small files on a file system with few inodes left fail before any
// download, with the same code as a full disk.
TEST_F(FolderRulesTest, TooFewInodesStopTheRunBeforeAnyDownload) {
  SmallTmpfs tmpfs(g.dir, "size=16m,nr_inodes=64");
  if (!tmpfs.mounted)
    GTEST_SKIP() << "cannot mount a tmpfs with few inodes here (needs the right to mount)";
  std::vector<tooling::ReleaseFile> files;
  for (int i = 0; i < 100; ++i) files.push_back({"f/" + std::to_string(i), ""});
  auto rel = publish(files, "1", "f/0");
  run();
  auto st = state();
  EXPECT_EQ(st["status"], "error");
  EXPECT_EQ(st["error"]["code"], "disk-space");
  const std::string message = st["error"]["message"];
  EXPECT_TRUE(message.ends_with(" arquivos)")) << message;
  EXPECT_EQ(object_requests(rel), 0u);
}
