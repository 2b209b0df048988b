// Whether the player's game runs: only the player's own programs count,
// those that run a release file, also when they hide what they run.
#include "base/in_use.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "support/held_files.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

namespace fs = std::filesystem;
using namespace vdm;
using namespace vdm::test;

namespace {

constexpr uid_t kOtherUid = 65534;

ProgramFile program_file(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  int fd = ::open(p.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  const bool busy = fd < 0 && errno == ETXTBSY;
  if (fd >= 0) ::close(fd);
  return ProgramFile{FileId{st.st_dev, st.st_ino}, p.filename().string(), busy};
}

// Runs `argv` as the user `uid` (the tests run as root, CI too), with the
// effective group `egid` as a set-group-id program has it.
Child run_as(uid_t uid, std::vector<std::string> argv, gid_t egid = kOtherUid) {
  const std::string id = std::to_string(uid);
  argv.insert(argv.begin(), {"setpriv", "--ruid=" + id, "--euid=" + id, "--rgid=" + id,
                             "--egid=" + std::to_string(egid), "--clear-groups", "--"});
  return Child(argv, {.no_input = true});
}

// A client in a folder others may enter, as a Debian home is: a copy of
// sleep that anyone may run.
fs::path client_in(const TempDir& d, const std::string& name) {
  fs::permissions(d.path(), static_cast<fs::perms>(0755));
  const fs::path client = d / name;
  fs::copy_file("/bin/sleep", client);
  fs::permissions(client, static_cast<fs::perms>(0755));
  return client;
}

// `body` in a forked child that has become the user `uid`; its exit code.
template <class Body>
int as_user(uid_t uid, Body body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 ||
        ::setresuid(uid, uid, uid) != 0)
      ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Another user may run the player's client (a Debian home is 0755, and
// Play makes the client executable by whoever may read it): that makes the
// file busy, but it is not the player's game. Nor is a viewer of the
// player's that keeps a shipped file open. The player's own run of it is.
TEST(PlayersGame, OnlyThePlayersOwnProgramsRunningAReleaseFileCount) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  TempDir d;
  const fs::path client = client_in(d, "client");
  write_file(d / "manual.pdf", "the manual");

  {
    Child theirs = run_as(kOtherUid, {client.string(), "3600"});
    ASSERT_TRUE(theirs.started()) << theirs.error();
    ASSERT_TRUE(theirs.wait_exec(client));
    const ProgramFile f = program_file(client);
    EXPECT_TRUE(f.text_busy);  // what the file alone tells: someone runs it
    EXPECT_FALSE(player_runs_any({f}));
    theirs.signal(SIGSTOP);  // stopped, or held at exec by a tracer: the same
    EXPECT_FALSE(player_runs_any({f}));
  }
  {
    Child viewer({"/bin/sh", "-c", "exec 3<\"$0\"; exec \"$1\" 3600", (d / "manual.pdf").string(),
                  client.string()},
                 {.no_input = true});
    ASSERT_TRUE(viewer.started()) << viewer.error();
    ASSERT_TRUE(viewer.wait_exec(client));
    ASSERT_TRUE(test::held_by_another_process(d / "manual.pdf"));
    EXPECT_FALSE(player_runs_any({program_file(d / "manual.pdf")}));
    // The same program is the player's game when it is a release file.
    EXPECT_TRUE(player_runs_any({program_file(d / "manual.pdf"), program_file(client)}));
  }
}

// A set-group-id client (a games group) runs not dumpable: its executable,
// maps and descriptors are closed to the player's other programs (to root
// they are not, so this looks as a normal user). It is still the player's
// game: named after the release's client while that file executes.
TEST(PlayersGame, ThePlayersClientIsSeenWhenItHidesWhatItRuns) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir d;
  const fs::path client = client_in(d, "veldmoor-client");
  Child game = run_as(kOtherUid, {client.string(), "3600"}, 100);
  ASSERT_TRUE(game.started()) << game.error();
  ASSERT_TRUE(game.wait_exec(client));
  const ProgramFile f = program_file(client);
  ASSERT_TRUE(f.text_busy);
  const std::string exe = "/proc/" + std::to_string(game.pid()) + "/exe";

  const int seen = as_user(kOtherUid, [&] {
    struct stat st {};
    if (::stat(exe.c_str(), &st) == 0 || errno != EACCES) return 2;  // not hidden after all
    return player_runs_any({f}) ? 0 : 1;
  });
  EXPECT_EQ(seen, 0) << "2: the client was not hidden; 1: it was not seen";
  // To anyone else it is another user's program, whatever its name.
  EXPECT_FALSE(player_runs_any({f}));
}
