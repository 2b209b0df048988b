// The link-free file module: which kernel path it takes, reads that refuse
// links, and tree removal that never leaves the folder.
#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "base/folder_hold.hpp"
#include "base/folder_set.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/folder_trust.hpp"

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

// The whole text in one piece, as the index save writes each of its pieces.
static FsResult<Unit> write_whole_in(const Beneath& dir, const std::string& name,
                                     const std::string& tmp, std::string_view bytes) {
  return write_replace_in_pieces(dir, name, tmp,
                                 [&](const PieceWriter& write) { (void)write(bytes); });
}

TEST(Beneath, KernelPathAndLinkFreeReads) {
  std::printf("openat2 beneath: %s\n", beneath_uses_openat2() ? "yes" : "no (O_NOFOLLOW walk)");
  TempDir d;
  write_file(d.path() / "outside/secret", "mine");
  write_file(d.path() / "root/real/file", "ok");
  fs::create_directory_symlink(d.path() / "outside", d.path() / "root/linked");
  fs::create_symlink(d.path() / "outside/secret", d.path() / "root/real/link");
  EXPECT_EQ(read_beneath(d.path() / "root", "real/file").value(), "ok");
  EXPECT_FALSE(read_beneath(d.path() / "root", "linked/secret"));
  EXPECT_FALSE(read_beneath(d.path() / "root", "real/link"));

  // A tree with links inside goes; what the links point at stays.
  auto root = Beneath::open(d.path() / "root", {});
  ASSERT_TRUE(root);
  ASSERT_TRUE(root->remove_tree("real"));
  ASSERT_TRUE(root->remove_tree("linked"));
  EXPECT_TRUE(fs::is_empty(d.path() / "root"));
  EXPECT_EQ(read_file(d.path() / "outside/secret"), "mine");
}

// One operation holds the folder it judged and works through the hold: a
// folder renamed away and another put at its path between two steps is never
// the one read or written. Holds lend nothing by path: a second hold of the
// same path taken after the swap is the other folder, each operation writes
// to its own, and opening the path resolves it anew, as the kernel does,
// however it is spelt.
TEST(FolderHold, EachHoldWorksInItsOwnFolderAndLendsNothingByPath) {
  TempDir d;
  const fs::path game = d.path() / "game";
  write_file(game / "index", "first");
  auto first = FolderHold::take(game, false);
  ASSERT_TRUE(first) << first.error().text;
  fs::rename(game, d.path() / "game.first");
  write_file(game / "index", "second");
  auto second = FolderHold::take(game, false);
  ASSERT_TRUE(second) << second.error().text;

  EXPECT_EQ(read_beneath(first->folder(), "index").value(), "first");
  EXPECT_EQ(read_beneath(second->folder(), "index").value(), "second");
  ASSERT_TRUE(write_whole_in(first->folder(), "written", "written.tmp", "by the first"));
  ASSERT_TRUE(write_whole_in(second->folder(), "written", "written.tmp", "by the second"));
  EXPECT_EQ(read_file(d.path() / "game.first/written"), "by the first");
  EXPECT_EQ(read_file(game / "written"), "by the second");

  // The newest hold gone, the path is the kernel's again, not the first hold.
  { FolderHold gone = std::move(*second); }
  fs::rename(game, d.path() / "game.second");
  write_file(game / "index", "third");
  EXPECT_EQ(read_beneath(game, "index").value(), "third");
  EXPECT_EQ(read_beneath(first->folder(), "index").value(), "first");

  // "t2/lnk/../V" names the folder beside the link's target, not the held
  // "t2/V" that the text seems to name.
  write_file(d.path() / "t2/V/index", "held");
  write_file(d.path() / "other/V/index", "other");
  fs::create_directories(d.path() / "other/sub");
  fs::create_directory_symlink(d.path() / "other/sub", d.path() / "t2/lnk");
  auto held = FolderHold::take(d.path() / "t2/V", false);
  ASSERT_TRUE(held) << held.error().text;
  auto spelt = Beneath::open(d.path() / "t2/lnk/../V", {});
  ASSERT_TRUE(spelt) << spelt.error().text;
  EXPECT_EQ(read_beneath(*spelt, "index").value(), "other");
}

TEST(FolderTrust, AccessAclEntriesAndWhoTheyLetWrite) {
  auto blob = [](std::uint32_t version, std::vector<AclEntry> entries) {
    std::string b;
    auto put = [&](std::uint32_t v, int bytes) {
      for (int i = 0; i < bytes; ++i) b.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    put(version, 4);
    for (const auto& e : entries) {
      put(e.tag, 2);
      put(e.perm, 2);
      put(e.id, 4);
    }
    return b;
  };
  const AclEntry owner{0x01, 7, 0}, group{0x04, 5, 0}, others{0x20, 5, 0};
  const uid_t me = 1000;
  struct Case {
    const char* what;
    std::vector<AclEntry> extra;
    bool lets_others_write;
  };
  const Case cases[] = {
      {"mode bits only", {}, false},
      {"another user may write", {{0x02, 7, 2000}, {0x10, 7, 0}}, true},
      {"another user may only read", {{0x02, 5, 2000}, {0x10, 7, 0}}, false},
      {"the mask takes write away", {{0x02, 7, 2000}, {0x10, 5, 0}}, false},
      {"this user named", {{0x02, 7, me}, {0x10, 7, 0}}, false},
      {"root named", {{0x02, 7, 0}, {0x10, 7, 0}}, false},
      {"a group with members may write", {{0x08, 7, 65534}, {0x10, 7, 0}}, true},
  };
  for (const auto& c : cases) {
    std::vector<AclEntry> entries{owner};
    entries.insert(entries.end(), c.extra.begin(), c.extra.end());
    entries.push_back(group);
    entries.push_back(others);
    auto parsed = parse_posix_acl(blob(2, entries));
    ASSERT_TRUE(parsed) << c.what;
    ASSERT_EQ(parsed->size(), entries.size()) << c.what;
    EXPECT_EQ(acl_lets_others_write(*parsed, me), c.lets_others_write) << c.what;
  }
  EXPECT_FALSE(parse_posix_acl(blob(1, {owner})));            // another version
  EXPECT_FALSE(parse_posix_acl(blob(2, {owner}).substr(0, 9)));  // half an entry
  EXPECT_FALSE(parse_posix_acl("ab"));
}

// A run's folder set: each folder is made, repaired and judged once, then
// the same descriptor serves every file; a link where a folder belongs is
// replaced, never followed, and a folder removed under the run is opened
// anew once forgotten.
TEST(FolderSet, FoldersAreMadeOnceAndNeverThroughALink) {
  TempDir d;
  const fs::path game = d.path() / "game";
  write_file(d.path() / "outside/keep", "theirs");
  fs::create_directories(game / "open");
  fs::permissions(game / "open", fs::perms::others_write, fs::perm_options::add);
  fs::create_directory_symlink(d.path() / "outside", game / "linked");
  auto root = Beneath::open(game, {});
  ASSERT_TRUE(root) << root.error().text;
  FolderSet set(std::make_shared<const Beneath>(std::move(*root)));

  auto deep = set.made("a/b/c");
  ASSERT_TRUE(deep) << deep.error().text;
  EXPECT_TRUE(fs::is_directory(game / "a/b/c"));
  auto again = set.made("a/b/c");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->get(), deep->get()) << "one descriptor for every file in it";

  auto opened = set.made("open");
  ASSERT_TRUE(opened);
  EXPECT_EQ(fs::status(game / "open").permissions() & fs::perms::others_write, fs::perms::none)
      << "a folder others could write is made private";

  auto linked = set.made("linked/sub");
  ASSERT_TRUE(linked) << linked.error().text;
  ASSERT_TRUE(write_whole_in(**linked, "f", "f.tmp", "mine"));
  EXPECT_FALSE(fs::is_symlink(game / "linked"));
  EXPECT_EQ(read_file(game / "linked/sub/f"), "mine");
  EXPECT_EQ(read_file(d.path() / "outside/keep"), "theirs");
  EXPECT_FALSE(fs::exists(d.path() / "outside/sub"));

  fs::remove_all(game / "a");
  set.forget("a");
  auto remade = set.made("a/b/c");
  ASSERT_TRUE(remade) << remade.error().text;
  ASSERT_TRUE(write_whole_in(**remade, "g", "g.tmp", "back"));
  EXPECT_EQ(read_file(game / "a/b/c/g"), "back");

  EXPECT_FALSE(set.made("a/../x")) << "only plain names";
}

// With an aside folder, another user's folder on the way is not removed (its
// content may not be this user's to delete): it moves into the aside folder
// with what it holds, a folder of this user's takes its place, and the move
// is handed over once. (As root here, so the kernel lets the folder change
// parent; the engine's tests drive the case of a plain user.)
TEST(FolderSet, AnotherUsersFolderOnTheWayIsMovedAside) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  TempDir d;
  const fs::path game = d.path() / "game";
  write_file(game / "data/theirs.txt", "theirs");
  ASSERT_EQ(::chown((game / "data").c_str(), 65534, 65534), 0);
  auto root = Beneath::open(game, {});
  ASSERT_TRUE(root) << root.error().text;
  FolderSet set(std::make_shared<const Beneath>(std::move(*root)), "meta/moved");

  auto made = set.made("data/sub");
  ASSERT_TRUE(made) << made.error().text;
  struct stat st {};
  ASSERT_EQ(::stat((game / "data").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_FALSE(fs::exists(game / "data/theirs.txt"));

  auto moved = set.take_moved();
  ASSERT_EQ(moved.size(), 1u);
  EXPECT_EQ(moved[0].from, game / "data");
  EXPECT_EQ(moved[0].to.parent_path(), game / "meta/moved");
  EXPECT_EQ(read_file(moved[0].to / "theirs.txt"), "theirs");
  EXPECT_TRUE(set.take_moved().empty()) << "handed over once";
}
