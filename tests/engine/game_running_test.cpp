// Only the player's game stops an update run: another user running the
// player's client, or a viewer of the player's holding a shipped file open,
// keeps the old file through the rename and stops nothing.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include "base/process.hpp"
#include "engine/update_fixture.hpp"
#include "support/spawn.hpp"

using namespace vdm;
using namespace vdm::test;

namespace {

// A program running as another user, as the tests (root, CI too) can start it.
std::vector<std::string> as_other_user(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  return argv;
}

std::string proc_link(pid_t pid, const std::string& what) {
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/" + what).string();
}

}  // namespace

TEST_F(UpdateTest, OnlyThePlayersGameStopsTheRun) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another user";
  auto rel = publish(
      {{"bin/game", "new build"}, {"manual.pdf", "new manual"}, {"readme.txt", "new readme"}}, "2");
  // A home others may enter, as Debian makes it.
  fs::permissions(g.dir.parent_path(), static_cast<fs::perms>(0755));
  const fs::path client = g.path("bin/game");
  struct Case {
    const char* what;
    bool stops;
    // Starts the program; the process seen running, or none when it is
    // left to the launcher's own count.
    std::function<std::optional<Child>()> start;
    fs::path runs;                     // the program it is under way in
    std::function<void(pid_t)> after;  // what the process sees once the run ended
  };
  std::optional<ChildProcess> started;
  auto runs_old_client = [&](pid_t pid) {
    EXPECT_EQ(proc_link(pid, "exe"), client.string() + " (deleted)");
  };
  const Case cases[] = {
      {"another user runs the player's client", false,
       [&] {
         return Child(as_other_user({client.string(), "3600"}), {.no_input = true});
       },
       client, runs_old_client},
      {"another user's run of it, stopped", false,
       [&] {
         Child c(as_other_user({client.string(), "3600"}), {.no_input = true});
         EXPECT_TRUE(c.wait_exec(client));
         c.signal(SIGSTOP);
         return c;
       },
       client, runs_old_client},
      {"a viewer of the player's keeps the shipped manual open", false,
       [&] {
         return Child({"/bin/sh", "-c", "exec 3<\"$0\"; exec \"$1\" 3600",
                       g.path("manual.pdf").string(), "/bin/sleep"},
                      {.no_input = true});
       },
       "/bin/sleep",
       [&](pid_t pid) {
         EXPECT_EQ(read_file("/proc/" + std::to_string(pid) + "/fd/3"), "old manual");
       }},
      {"a client the launcher started",
       true,
       [&]() -> std::optional<Child> {
         int fd = ::open(client.c_str(), O_RDONLY | O_CLOEXEC);
         int dir = ::open(g.dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         auto child = start_opened_program(fd, client.string(), {"3600"}, dir);
         ::close(fd);
         ::close(dir);
         EXPECT_TRUE(child.ok());
         if (child.ok()) started = child.value();
         return std::nullopt;
       },
       {},
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(g.dir);
    fs::create_directories(g.dir / "bin");
    fs::copy_file("/bin/sleep", client);
    fs::permissions(client, static_cast<fs::perms>(0755));
    write_file(g.path("manual.pdf"), "old manual");
    write_file(g.path("readme.txt"), "old readme");
    clear_transfer_state(*g.ctx);
    std::optional<Child> program = c.start();
    if (program) {
      ASSERT_TRUE(program->started()) << program->error();
      ASSERT_TRUE(program->wait_exec(c.runs));
    }
    run();
    if (c.stops) {
      EXPECT_EQ(state()["error"],
                (json{{"code", "game-running"}, {"message", "feche o jogo para atualizar"}}));
      EXPECT_EQ(read_file(g.path("readme.txt")), "old readme");
    } else {
      EXPECT_EQ(state()["status"], "ready") << state().dump();
      expect_installed(rel);
      c.after(program->pid());
    }
    if (started) {
      ::kill(started->pid(), SIGKILL);
      started->wait();
      started.reset();
    }
  }
  // The launcher's client reaped, the run goes on.
  run();
  EXPECT_EQ(state()["status"], "ready") << state().dump();
}
