// The install folder is the engine's alone: links planted in it are never
// followed by a write, and a folder another user owns or can write is refused.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "base/fs.hpp"
#include "engine/update_fixture.hpp"
#include "store/folder_rules.hpp"

using namespace vdm;
using namespace vdm::test;

namespace {

void empty_folder(const fs::path& dir) {
  for (auto& e : fs::directory_iterator(dir)) fs::remove_all(e.path());
}

// Every name below `dir` with what it holds: a file's bytes, a link's target.
std::map<std::string, std::string> tree_of(const fs::path& dir) {
  std::map<std::string, std::string> out;
  for (auto& e : fs::recursive_directory_iterator(dir)) {
    const std::string rel = e.path().lexically_relative(dir).string();
    if (e.is_symlink())
      out[rel] = "-> " + fs::read_symlink(e.path()).string();
    else if (e.is_directory())
      out[rel] = "folder";
    else
      out[rel] = read_file(e.path());
  }
  return out;
}

}  // namespace

// Each plant is what a local attacker with write access could leave; the run
// must end "ready" with the release in place and the outside untouched.
TEST_F(UpdateTest, PlantedLinksAreReplacedNeverFollowed) {
  TempDir outside_tmp;
  const fs::path outside = outside_tmp.path();
  auto rel = publish({{"bin/game", "#!game 2"}, {"data/a.bin", pattern(300000, 3)}}, "2");
  const std::string object = remote_file_path(rel.files.at(1));  // data/a.bin
  const fs::path parts = g.dir / ".vdmlauncher" / "parts";

  struct Case {
    const char* what;
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"<file>.vdmnew -> a file outside",
       [&] {
         fs::create_directories(g.dir / "bin");
         fs::create_symlink(outside / "thesis.odt", g.dir / "bin/game.vdmnew");
       }},
      {"<file>.vdmnew hard-linked to a file outside",
       [&] {
         fs::create_directories(g.dir / "bin");
         fs::create_hard_link(outside / "thesis.odt", g.dir / "bin/game.vdmnew");
       }},
      {"bin -> an outside folder",
       [&] { fs::create_directory_symlink(outside / "dir", g.dir / "bin"); }},
      {"release file -> a file outside",
       [&] {
         fs::create_directories(g.dir / "data");
         fs::create_symlink(outside / "thesis.odt", g.dir / "data/a.bin");
       }},
      {".vdmlauncher -> an outside folder with a parts tree",
       [&] { fs::create_directory_symlink(outside / "meta", g.dir / ".vdmlauncher"); }},
      {"parts -> an outside folder",
       [&] {
         fs::create_directories(g.dir / ".vdmlauncher");
         fs::create_directory_symlink(outside / "meta/parts", parts);
       }},
      {"parts/<hash> -> a file outside",
       [&] {
         fs::create_directories(parts);
         fs::create_symlink(outside / "thesis.odt", parts / object);
       }},
      {"parts/<hash> hard-linked to a file outside",
       [&] {
         fs::create_directories(parts);
         fs::create_hard_link(outside / "thesis.odt", parts / object);
       }},
      {"a stale index key whose folder is a link",
       [&] {
         fs::create_directory_symlink(outside / "dir", g.dir / "linked");
         Installed idx;
         idx.files["linked/keep.txt"] = IdxEntry{4, 0, std::string(64, 'a')};
         g.save_index(idx);
       }},
  };
  // Both kernel paths: openat2 where this kernel has it, then the walk.
  int runs = 0;
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) beneath_use_walk_only();
    for (const auto& c : cases) {
      ++runs;
      SCOPED_TRACE(std::string(c.what) + (pass == 0 ? "" : " (walk)"));
      empty_folder(g.dir);
      empty_folder(outside);
      write_file(outside / "thesis.odt", "mine");
      write_file(outside / "dir/keep.txt", "mine");
      write_file(outside / "meta/parts/old/object", "mine");
      write_file(outside / "meta/installed.json", "mine");
      clear_transfer_state(*g.ctx);
      c.plant();

      run();
      EXPECT_EQ(state()["status"], "ready") << state().dump();
      expect_installed(rel);
      EXPECT_EQ(read_file(outside / "thesis.odt"), "mine");
      EXPECT_EQ(read_file(outside / "dir/keep.txt"), "mine");
      EXPECT_EQ(read_file(outside / "meta/parts/old/object"), "mine");
      EXPECT_EQ(read_file(outside / "meta/installed.json"), "mine");
      EXPECT_FALSE(fs::exists(outside / "dir/game"));
      for (const char* real : {"bin", ".vdmlauncher"})
        EXPECT_TRUE(fs::is_directory(fs::symlink_status(g.dir / real))) << real;
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(g.dir / "data/a.bin")));
      EXPECT_FALSE(g.index().files.contains("linked/keep.txt"));
    }
  }
  EXPECT_EQ(runs, 18);
}

// The clear-ups before a finalisation find a link where a folder was (planted
// after the release's folders were made): they never look through it or
// remove what it points at, and a link inside an obsolete folder goes as a
// link. A name that truly is obsolete still goes.
TEST(FolderClearUps, LinksFoundAtRemovalAreNeverFollowed) {
  TempDir tmp;
  const fs::path root = tmp.path() / "install";
  const fs::path outside = tmp.path() / "outside";
  const PathKeys older_folder = {"data/config.ini/inner.txt", "data/config.ini/deeper/x"};
  struct Case {
    const char* what;
    std::function<void()> plant;
    bool at_key;  // clear_folder_in, in the key's folder; else clear_folders_of
    std::string key;
    PathKeys obsolete;
    std::vector<std::string> gone, kept;  // below the install folder
  };
  const Case cases[] = {
      {"a folder on the way is a link to a folder like the obsolete one",
       [&] { fs::create_directory_symlink(outside, root / "data"); }, true, "data/config.ini",
       older_folder, {}, {"data"}},
      {"the obsolete folder itself is a link",
       [&] {
         fs::create_directories(root / "data");
         fs::create_directory_symlink(outside / "config.ini", root / "data/config.ini");
       },
       true, "data/config.ini", older_folder, {}, {"data/config.ini"}},
      {"the obsolete folder holds a link to a folder outside",
       [&] {
         write_file(root / "data/config.ini/inner.txt", "old");
         fs::create_directory_symlink(outside / "config.ini", root / "data/config.ini/deeper");
       },
       true, "data/config.ini", {"data/config.ini/inner.txt", "data/config.ini/deeper"},
       {"data/config.ini"}, {"data"}},
      {"a folder on the way is a link to a folder holding the obsolete file",
       [&] { fs::create_directory_symlink(outside, root / "data"); }, false, "data/file/new.txt",
       {"data/file"}, {}, {"data"}},
      {"an obsolete link where a folder belongs goes as a link",
       [&] { fs::create_directory_symlink(outside, root / "data"); }, false, "data/file/new.txt",
       {"data", "data/file"}, {"data"}, {}},
      {"an obsolete file where a folder belongs",
       [&] { write_file(root / "data/file", "old"); }, false, "data/file/new.txt",
       {"data/file"}, {"data/file"}, {"data"}},
  };
  // Both kernel paths: openat2 where this kernel has it, then the walk.
  for (int pass = 0; pass < 2; ++pass) {
    if (pass == 1) beneath_use_walk_only();
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (pass == 0 ? "" : " (walk)"));
      fs::remove_all(root);
      fs::remove_all(outside);
      fs::create_directories(root);
      write_file(outside / "config.ini/inner.txt", "mine");
      write_file(outside / "config.ini/deeper/x", "mine");
      write_file(outside / "file", "mine");
      const auto before = tree_of(outside);
      c.plant();

      auto held = Beneath::open(root, {});
      ASSERT_TRUE(held);
      if (c.at_key) {
        // The key's folder, opened without following a link.
        const auto [parent_rel, name] = split_last(c.key);
        if (auto parent = held->folder(parent_rel, false))
          clear_folder_in(*parent, name, c.key, c.obsolete);
      } else
        clear_folders_of(*held, c.key, c.obsolete);
      EXPECT_EQ(tree_of(outside), before);
      for (const auto& p : c.gone) EXPECT_FALSE(fs::exists(fs::symlink_status(root / p))) << p;
      for (const auto& p : c.kept) EXPECT_TRUE(fs::exists(fs::symlink_status(root / p))) << p;
    }
  }
}

// An access ACL that lets `uid` write, as setfacl -m u:<uid>:rwx leaves it
// (entries in the kernel's order: owner, named user, group, mask, others).
std::string acl_granting_write(std::uint32_t uid) {
  std::string blob;
  auto put = [&](std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) blob.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  };
  put(2, 4);
  const std::uint32_t entries[][3] = {
      {0x01, 7, 0}, {0x02, 7, uid}, {0x04, 5, 0}, {0x10, 7, 0}, {0x20, 5, 0}};
  for (const auto& e : entries) {
    put(e[0], 2);
    put(e[1], 2);
    put(e[2], 4);
  }
  return blob;
}

// Group write counts only for a group with no other member, and the
// launcher's own folder inside is judged as the install folder is: every
// check ends with the reason's code and the folder named, before any file
// is looked at.
TEST_F(UpdateTest, FoldersOthersControlAreRefusedAtEveryCheck) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  auto rel = publish({{"bin/game", "#!game 1"}}, "1");
  const std::string dir = g.dir.string();
  const std::string meta = (g.dir / ".vdmlauncher").string();
  struct Case {
    const char* what;
    const std::string* folder;  // the folder changed
    uid_t uid;
    gid_t gid;
    unsigned mode;
    bool acl;          // an ACL granting write to another user besides
    std::string code;  // empty: accepted
    std::string shown;
  };
  const Case cases[] = {
      {"group write, group with another member", &dir, 0, 65534, 0775, false, "folder-writable",
       dir},
      {"group write, a private group", &dir, 0, 0, 0775, false, "", ""},
      {"launcher folder of another user", &meta, 65534, 65534, 0755, false, "folder-foreign", meta},
      {"launcher folder anyone can write", &meta, 0, 0, 0777, false, "folder-writable", meta},
      {"launcher folder ACL", &meta, 0, 0, 0755, true, "folder-writable", meta},
  };
  const std::string other = "pasta insegura, de outro usuario: ";
  const std::string writable = "pasta insegura, outros usuarios podem alterar: ";
  auto restore = [&] {
    for (const std::string* f : {&dir, &meta}) {
      (void)::chown(f->c_str(), 0, 0);
      (void)::removexattr(f->c_str(), "system.posix_acl_access");
      std::error_code ec;
      fs::permissions(*f, static_cast<fs::perms>(0755), ec);
    }
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    restore();
    empty_folder(g.dir);
    fs::create_directories(meta);
    ASSERT_EQ(::chown(c.folder->c_str(), c.uid, c.gid), 0);
    fs::permissions(*c.folder, static_cast<fs::perms>(c.mode));
    if (c.acl) {
      const std::string acl = acl_granting_write(65534);
      ASSERT_EQ(::setxattr(c.folder->c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0),
                0)
          << std::strerror(errno);
    }
    clear_transfer_state(*g.ctx);
    run();
    if (c.code.empty()) {
      EXPECT_EQ(state()["status"], "ready") << state().dump();
      continue;
    }
    const std::string text = (c.code == "folder-foreign" ? other : writable) + c.shown;
    EXPECT_EQ(state()["status"], "error");
    EXPECT_EQ(state()["error"], (json{{"code", c.code}, {"message", text}}));
    EXPECT_FALSE(fs::exists(g.dir / "bin/game"));
  }
  restore();
  (void)rel;
}

namespace {

// Changes a folder as another user's control over it would, and puts it back.
struct FolderFault {
  uid_t uid = 0;
  unsigned mode = 0755;
  bool acl = false;  // an ACL granting write to another user besides
};
void set_fault(const fs::path& f, const FolderFault& fault) {
  ASSERT_EQ(::chown(f.c_str(), fault.uid, fault.uid), 0);
  fs::permissions(f, static_cast<fs::perms>(fault.mode));
  if (!fault.acl) return;
  const std::string acl = acl_granting_write(65534);
  ASSERT_EQ(::setxattr(f.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << std::strerror(errno);
}
void clear_fault(const fs::path& f) {
  (void)::chown(f.c_str(), 0, 0);
  (void)::removexattr(f.c_str(), "system.posix_acl_access");
  std::error_code ec;
  fs::permissions(f, static_cast<fs::perms>(0755), ec);
}

}  // namespace

// Whoever controls any folder on the way to "/" could rename the install
// folder away and put another in its place: the fault is found and named
// at the install folder, its parent, its grandparent and further up alike.
TEST_F(UpdateTest, EveryFolderUpToTheRootIsJudged) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a folder to another user";
  auto rel = publish({{"bin/game", "#!game 1"}}, "1");
  const fs::path install = g.dir / "a/b/c/Veldmoor";
  const fs::path levels[] = {install, install.parent_path(), install.parent_path().parent_path(),
                             g.dir / "a"};
  g.ctx->install_target = [this, dir = install.string()] {
    return InstallTarget{dir, concurrency};
  };
  struct Kind {
    const char* what;
    FolderFault fault;
    std::string code;
  };
  const Kind kinds[] = {
      {"anyone can write it", {0, 0777, false}, "folder-writable"},
      {"another user's", {65534, 0755, false}, "folder-foreign"},
      {"an ACL lets another user write", {0, 0755, true}, "folder-writable"},
      {"sticky, another user's", {65534, 01777, false}, "folder-foreign"},
      {"sticky, root's", {0, 01777, false}, ""},
  };
  for (std::size_t level = 0; level < std::size(levels); ++level)
    for (const auto& k : kinds) {
      SCOPED_TRACE(levels[level].string() + ": " + k.what);
      for (const auto& f : levels) clear_fault(f);
      fs::remove_all(install);
      fs::create_directories(install);
      set_fault(levels[level], k.fault);
      clear_transfer_state(*g.ctx);
      run();
      // A sticky install folder lets others put names in it: only above it
      // does a sticky folder of root pass.
      std::string code = k.code;
      if (level == 0 && code.empty()) code = "folder-writable";
      if (code.empty()) {
        EXPECT_EQ(state()["status"], "ready") << state().dump();
        continue;
      }
      const std::string text =
          code == "folder-foreign" ? foreign_text(levels[level]) : writable_text(levels[level]);
      EXPECT_EQ(state()["error"], (json{{"code", code}, {"message", text}})) << state().dump();
      EXPECT_FALSE(fs::exists(install / "bin/game"));
    }
  for (const auto& f : levels) clear_fault(f);
  (void)rel;
}

// The install path as the player chose it, links and all: a link is
// followed only when its owner is root or the player and its folder passes
// the rule, and a refusal names the folder at fault. Another user's link
// in a shared folder never brings the release into the player's notes (nor
// removes a third user's folder there); the player's own link to another
// disk installs there.
TEST_F(UpdateTest, LinksOnTheInstallPathAreJudgedWhereTheyLie) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand folders and links to another user";
  auto rel = publish({{"readme.txt", "release notes"}, {"data/a.bin", "game data"}}, "1");
  const fs::path home = g.dir / "home", pub = g.dir / "pub", big = g.dir / "big";
  struct Case {
    const char* what;
    FolderFault pub_fault, big_fault;
    uid_t link_owner;
    fs::path chosen;
    std::string code;  // empty: installed at `reached`
    fs::path named;    // the folder the refusal names, or where the release goes
  };
  const Case cases[] = {
      {"another user's link in their sticky folder",
       {65534, 01777},
       {},
       65534,
       pub / "Veldmoor",
       "folder-foreign",
       pub},
      {"another user's link in root's sticky folder",
       {0, 01777},
       {},
       65534,
       pub / "Veldmoor",
       "folder-foreign",
       pub / "Veldmoor"},
      {"the player's link to another disk", {}, {}, 0, home / "Games", "", big / "Games"},
      {"... whose root is sticky", {}, {0, 01777}, 0, home / "Games", "", big / "Games"},
      {"... whose root anyone can write", {}, {0, 0777}, 0, home / "Games", "folder-writable", big},
      {"... whose root is another user's",
       {},
       {65534, 0755},
       0,
       home / "Games",
       "folder-foreign",
       big},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    empty_folder(g.dir);
    write_file(home / "notes/readme.txt", "mine");
    write_file(home / "notes/data/theirs.txt", "a third user's");
    ASSERT_EQ(::chown((home / "notes/data").c_str(), 65533, 65533), 0);
    fs::permissions(home / "notes/data", static_cast<fs::perms>(0777));
    fs::create_directories(pub);
    fs::create_directories(big / "Games");
    fs::create_directory_symlink(home / "notes", pub / "Veldmoor");
    ASSERT_EQ(::lchown((pub / "Veldmoor").c_str(), c.link_owner, c.link_owner), 0);
    fs::create_directory_symlink(big / "Games", home / "Games");
    set_fault(pub, c.pub_fault);
    set_fault(big, c.big_fault);
    g.ctx->install_target = [this, dir = c.chosen.string()] {
      return InstallTarget{dir, concurrency};
    };
    clear_transfer_state(*g.ctx);
    run();
    EXPECT_EQ(read_file(home / "notes/readme.txt"), "mine");
    EXPECT_EQ(read_file(home / "notes/data/theirs.txt"), "a third user's");
    if (c.code.empty()) {
      EXPECT_EQ(state()["status"], "ready") << state().dump();
      EXPECT_EQ(read_file(c.named / "readme.txt"), "release notes");
    } else {
      const std::string text =
          c.code == "folder-foreign" ? foreign_text(c.named) : writable_text(c.named);
      EXPECT_EQ(state()["error"], (json{{"code", c.code}, {"message", text}})) << state().dump();
    }
    clear_fault(pub);
    clear_fault(big);
  }
  (void)rel;
}

// Folders the launcher makes are 0755 whatever the umask lets through.
TEST_F(UpdateTest, FoldersTheLauncherMakesAreNotGroupWritable) {
  auto rel = publish({{"bin/deep/game", "#!game 1"}}, "1", "bin/deep/game");
  fs::remove(g.dir);
  mode_t old = ::umask(0);
  run();
  ::umask(old);
  EXPECT_EQ(state()["status"], "ready") << state().dump();
  for (const char* made : {"", "bin", "bin/deep", ".vdmlauncher"}) {
    struct stat st {};
    ASSERT_EQ(::stat((g.dir / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
  }
  (void)rel;
}

// A check with nothing to fetch clears the partial objects beneath the
// folder it holds: a link put in place of ".vdmlauncher" goes itself, the
// "parts" tree it points at stays. (Kept files only: nothing is digested,
// so nothing rewrites the index before the clear-up.)
TEST_F(UpdateTest, PartsClearUpNeverFollowsALinkedLauncherFolder) {
  TempDir outside_tmp;
  const fs::path outside = outside_tmp.path();
  auto rel = publish({{"bin/game", "#!game 1", false, true}}, "1");
  run();
  ASSERT_EQ(state()["status"], "ready") << state().dump();
  write_file(outside / "parts/thesis.odt", "mine");
  fs::rename(g.dir / ".vdmlauncher/installed.json", outside / "installed.json");
  fs::remove_all(g.dir / ".vdmlauncher");
  fs::create_directory_symlink(outside, g.dir / ".vdmlauncher");

  check();
  EXPECT_EQ(state()["status"], "ready") << state().dump();
  EXPECT_EQ(read_file(outside / "parts/thesis.odt"), "mine");
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(g.dir / ".vdmlauncher")));
  (void)rel;
}

// A release file, or a folder on its way, that another user owns or can
// write could have been swapped under a kept size and time: verification
// never vouches for it, and the update puts it right (the file fetched
// anew, the folder made private again).
TEST_F(UpdateTest, ReleaseFilesOthersCouldChangeAreFetchedAgain) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to hand a file to another user";
  auto rel = publish({{"bin/game", "#!game 1"}, {"data/a.bin", pattern(3000, 1)}}, "1");
  struct Case {
    const char* what;
    std::function<void()> change;
  };
  const Case cases[] = {
      {"bin anyone can write", [&] { fs::permissions(g.dir / "bin", static_cast<fs::perms>(0777)); }},
      {"bin group-writable by a shared group",
       [&] {
         ASSERT_EQ(::chown((g.dir / "bin").c_str(), 0, 65534), 0);
         fs::permissions(g.dir / "bin", static_cast<fs::perms>(0775));
       }},
      {"the client another user's",
       [&] { ASSERT_EQ(::chown(g.path("bin/game").c_str(), 64000, 64000), 0); }},
      {"the client anyone can write",
       [&] { fs::permissions(g.path("bin/game"), static_cast<fs::perms>(0666)); }},
      {"bin another user's",
       [&] { ASSERT_EQ(::chown((g.dir / "bin").c_str(), 64000, 64000), 0); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    empty_folder(g.dir);
    clear_transfer_state(*g.ctx);
    run();
    ASSERT_EQ(state()["status"], "ready") << state().dump();
    c.change();
    check();
    EXPECT_EQ(state()["status"], "needs-update") << state().dump();
    EXPECT_EQ(state()["download"]["files"], 1);
    run();
    EXPECT_EQ(state()["status"], "ready") << state().dump();
    expect_installed(rel);
    for (const char* made : {"bin", "bin/game"}) {
      struct stat st {};
      ASSERT_EQ(::stat(g.path(made).c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, 0u) << made;
      EXPECT_EQ(st.st_mode & 022, 0u) << made;
    }
  }
  (void)rel;
}

// A folder this user cannot write is named as such, not as a generic "io"
// failure, so the page can offer another folder.
TEST_F(UpdateTest, ReadOnlyFolderIsNamedAsSuch) {
  SmallTmpfs tmpfs(g.dir, "size=1m");
  if (!tmpfs.mounted) GTEST_SKIP() << "cannot mount a small tmpfs";
  ASSERT_EQ(::mount("none", g.dir.c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0)
      << std::strerror(errno);
  auto rel = publish({{"bin/game", "#!game 1"}}, "1");
  run();
  EXPECT_EQ(state()["status"], "error");
  EXPECT_EQ(state()["error"]["code"], "read-only") << state().dump();
  EXPECT_EQ(object_requests(rel), 0u);
}
