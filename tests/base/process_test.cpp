#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "base/process.hpp"
#include "support/test_env.hpp"

namespace {

mode_t mode_of(const std::filesystem::path& p) {
  struct stat st {};
  stat(p.c_str(), &st);
  return st.st_mode & 0777;
}

TEST(MakeExecutable, AddsExecuteWhereReadIsAndLeavesOthersAlone) {
  vdm::test::TempDir dir;
  struct Case {
    mode_t before, after;
  } cases[] = {{0644, 0755}, {0600, 0700}, {0640, 0750}, {0700, 0700}, {0744, 0744}};
  for (const auto& c : cases) {
    auto p = dir / "client";
    vdm::test::write_file(p, "#!/bin/sh\n");
    chmod(p.c_str(), c.before);
    vdm::make_executable(p);
    EXPECT_EQ(mode_of(p), c.after) << std::oct << c.before;
  }
  std::filesystem::create_directories(dir / "folder");
  chmod((dir / "folder").c_str(), 0600);
  vdm::make_executable(dir / "folder");  // not a file: untouched
  EXPECT_EQ(mode_of(dir / "folder"), 0600u);
  vdm::make_executable(dir / "missing");  // nothing there: no effect, no crash
}

// A child writes through a buffered stream and registers an exit handler,
// then ends: what it wrote arrives, the handler (like a static destructor)
// never runs, the code is the one asked for.
TEST(EndProcess, FlushesOutputAndSkipsTeardown) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(fds[0]);
    static int out = fds[1];
    FILE* f = fdopen(dup(out), "w");
    std::fputs("written", f);
    std::atexit([] { (void)!write(out, " torn down", 10); });
    vdm::end_process(7);
  }
  close(fds[1]);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
  EXPECT_EQ(got, "written");
}

// Variables set for the web view's helpers only: the process itself sees the
// new values, a program it starts sees them as they were found (one changed,
// one that did not exist). Run in a fork: the environment is written there
// with no other thread.
TEST(ToolkitHelperEnv, ProgramsTheLauncherStartsGetTheEnvironmentAsFound) {
  vdm::test::TempDir dir;
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    setenv("VDM_TEST_FOUND", "mine", 1);
    unsetenv("VDM_TEST_NEW");
    vdm::set_env_for_toolkit_helpers("VDM_TEST_FOUND", "helper");
    vdm::set_env_for_toolkit_helpers("VDM_TEST_NEW", "helper");
    vdm::set_env_for_toolkit_helpers("VDM_TEST_FOUND", "helper again");
    std::string seen =
        std::string(std::getenv("VDM_TEST_FOUND")) + "|" + std::getenv("VDM_TEST_NEW");
    auto child = vdm::start_process(
        "/bin/sh",
        {"-c", "printf '%s|%s|%s' \"$1\" \"$VDM_TEST_FOUND\" \"${VDM_TEST_NEW-unset}\" > out", "sh",
         seen},
        dir.path());
    vdm::end_process(child && child->wait() == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(vdm::test::read_file(dir / "out"), "helper again|helper|mine|unset");
}

// A program the launcher starts (a game client, an installer) is handed the
// standard streams only, whatever this process holds open without
// close-on-exec (as the web view's sockets are).
TEST(ProgramsTheLauncherStarts, SeeOnlyTheStandardStreams) {
  vdm::test::TempDir dir;
  int leaked = open("/dev/null", O_RDONLY);  // no O_CLOEXEC
  ASSERT_GE(leaked, 3);
  struct Case {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"start_process", {"list", (dir / "started").string()}},
  };
  for (const auto& c : cases) {
    auto child = vdm::start_process(VDM_FD_PROBE, c.args, dir.path());
    ASSERT_TRUE(child) << c.what << ": " << child.error();
    EXPECT_EQ(child->wait(), 0) << c.what;
    EXPECT_EQ(vdm::test::read_file(c.args[1]), "0 1 2") << c.what;
  }
  close(leaked);
}

}  // namespace

