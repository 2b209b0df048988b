// The install folder's path, resolved name by name from "/": a link goes
// only where its owner and its folder allow, and a refusal names the folder
// at fault.
#include "base/folder_trust.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>

#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

namespace {

constexpr uid_t kTheirUid = 65534;

fs::path folder_of(int fd) { return fs::read_symlink("/proc/self/fd/" + std::to_string(fd)); }

void mode(const fs::path& p, unsigned bits) { fs::permissions(p, static_cast<fs::perms>(bits)); }

// The tree of one case: the player's home with a notes folder and a link
// to a folder on another disk, and a shared folder others may use.
struct Tree {
  TempDir tmp;
  fs::path home = tmp / "home";
  fs::path big = tmp / "big";
  fs::path pub = tmp / "pub";
  Tree() {
    mode(tmp.path(), 0755);
    write_file(home / "notes/readme.txt", "mine");
    fs::create_directories(big / "Games");
    fs::create_directories(pub);
    fs::create_directory_symlink(big / "Games", home / "Games");
  }
};

}  // namespace

TEST(InstallFolderPath, LinksAreFollowedOnlyWhereTheirOwnerAndFolderPass) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders and links to another user";
  struct Case {
    const char* what;
    std::function<void(Tree&)> change;
    std::function<fs::path(Tree&)> chosen;
    std::function<fs::path(Tree&)> reached;  // the folder opened; empty when refused
    std::string fault;                       // foreign or writable
    std::function<fs::path(Tree&)> named;    // the folder the refusal names
  };
  auto games = [](Tree& t) { return t.home / "Games"; };
  auto big_games = [](Tree& t) { return t.big / "Games"; };
  auto big = [](Tree& t) { return t.big; };
  auto pub_link = [](Tree& t) { return t.pub / "Veldmoor"; };
  auto notes = [](Tree& t) { return t.home / "notes"; };
  auto pub = [](Tree& t) { return t.pub; };
  auto none = std::function<fs::path(Tree&)>();
  auto plant_pub_link = [](Tree& t, uid_t owner) {
    fs::create_directory_symlink(t.home / "notes", t.pub / "Veldmoor");
    ASSERT_EQ(::lchown((t.pub / "Veldmoor").c_str(), owner, owner), 0);
  };
  const Case cases[] = {
      {"the player's link to another disk", [](Tree&) {}, games, big_games, "", none},
      {"... whose root is sticky", [](Tree& t) { mode(t.big, 01777); }, games, big_games, "", none},
      {"... whose root anyone can write", [](Tree& t) { mode(t.big, 0777); }, games, none,
       "writable", big},
      {"... whose root is another user's",
       [](Tree& t) { ASSERT_EQ(::chown(t.big.c_str(), kTheirUid, kTheirUid), 0); }, games, none,
       "foreign", big},
      {"another user's link in their sticky folder",
       [&](Tree& t) {
         mode(t.pub, 01777);
         ASSERT_EQ(::chown(t.pub.c_str(), kTheirUid, kTheirUid), 0);
         plant_pub_link(t, kTheirUid);
       },
       pub_link, none, "foreign", pub},
      {"another user's link in root's sticky folder",
       [&](Tree& t) {
         mode(t.pub, 01777);
         plant_pub_link(t, kTheirUid);
       },
       pub_link, none, "foreign", pub_link},
      {"the player's link in root's sticky folder",
       [&](Tree& t) {
         mode(t.pub, 01777);
         plant_pub_link(t, 0);
       },
       pub_link, notes, "", none},
      {"the player's link in a folder anyone can write",
       [&](Tree& t) {
         mode(t.pub, 0777);
         plant_pub_link(t, 0);
       },
       pub_link, none, "writable", pub},
      {"a link climbing out of its folder",
       [](Tree& t) { fs::create_directory_symlink("../big/Games", t.home / "up"); },
       [](Tree& t) { return t.home / "up"; }, big_games, "", none},
      {"\"..\" after a link is the target's parent",
       [](Tree& t) { fs::create_directories(t.big / "Other"); },
       [](Tree& t) { return t.home / "Games/../Other"; }, [](Tree& t) { return t.big / "Other"; },
       "", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Tree t;
    c.change(t);
    auto opened = open_install_folder(c.chosen(t), false);
    if (c.reached) {
      ASSERT_TRUE(opened) << (opened.error().untrusted ? opened.error().untrusted->text : "");
      EXPECT_EQ(folder_of(opened.value()), c.reached(t));
      ::close(opened.value());
      EXPECT_TRUE(install_folder_trust(c.chosen(t)));
      continue;
    }
    ASSERT_FALSE(opened);
    ASSERT_TRUE(opened.error().untrusted);
    const Untrusted& u = *opened.error().untrusted;
    const bool foreign = c.fault == "foreign";
    EXPECT_EQ(u.fault, foreign ? TrustFault::foreign : TrustFault::writable);
    EXPECT_EQ(u.text, foreign ? foreign_text(c.named(t)) : writable_text(c.named(t)));
    // The folder choice's verdict is the same, also for a folder not made yet.
    auto chosen = install_folder_trust(c.chosen(t));
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error().text, u.text);
    EXPECT_FALSE(install_folder_trust(c.chosen(t) / "Veldmoor"));
    EXPECT_EQ(read_file(t.home / "notes/readme.txt"), "mine");
  }
}

// Missing folders are made as the resolution reaches them, below a link
// too, and are the player's; without `create` a missing one is the system's
// ENOENT, not a refusal, and nothing is made. A link loop ends.
TEST(InstallFolderPath, MissingFoldersAreMadeOnTheWayAndLoopsEnd) {
  Tree t;
  const fs::path chosen = t.home / "Games/new/deeper";
  auto missing = open_install_folder(chosen, false);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().err, ENOENT);
  EXPECT_FALSE(missing.error().untrusted);
  EXPECT_TRUE(install_folder_trust(chosen));
  EXPECT_FALSE(fs::exists(t.big / "Games/new"));

  mode_t old = ::umask(0);
  auto made = open_install_folder(chosen, true);
  ::umask(old);
  ASSERT_TRUE(made);
  EXPECT_EQ(folder_of(made.value()), t.big / "Games/new/deeper");
  ::close(made.value());
  for (const char* f : {"Games/new", "Games/new/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((t.big / f).c_str(), &st), 0) << f;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << f;
    EXPECT_EQ(st.st_uid, ::geteuid()) << f;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << f;
  }

  fs::create_symlink("loop", t.home / "loop");
  auto loop = open_install_folder(t.home / "loop", true);
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().err, ELOOP);
}

// A folder opened by the system's own resolution and judged through ".."
// (Play's way) names a faulty folder above it by its real path: the disk's
// root, not the link in the player's home that led there.
TEST(InstallFolderPath, AnOpenedFolderNamesTheFaultyFolderAboveItByItsRealPath) {
  Tree t;
  mode(t.big, 0777);
  int fd = ::open((t.home / "Games").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto fault = unsafe_ancestor(fd, t.home / "Games");
  ::close(fd);
  ASSERT_TRUE(fault);
  EXPECT_EQ(fault->text, writable_text(t.big));
}
