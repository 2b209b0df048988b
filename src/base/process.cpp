#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/autostart.hpp"
#include "base/fs.hpp"
#include "base/in_use.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace vdm {
inline namespace base {
namespace {

std::vector<FoundEnv>& changed_env() {
  static std::vector<FoundEnv> v;
  return v;
}

// What the child of start_opened_program does between fork and exec: only
// async-signal-safe calls. A failure is written to `report_fd` as its errno.
[[noreturn]] void exec_opened(int program_fd, int dir_fd, bool script, char* const* argv,
                              char* const* envp, int report_fd) {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) (void)::sigaction(sig, &dfl, nullptr);
  sigset_t none;
  sigemptyset(&none);
  (void)::sigprocmask(SIG_SETMASK, &none, nullptr);
  constexpr int kProgramFd = 3;
  int err = 0;
  if (::fchdir(dir_fd) != 0) err = errno;
  if (!err && program_fd != kProgramFd &&
      ::dup3(program_fd, kProgramFd, script ? 0 : O_CLOEXEC) < 0)
    err = errno;
  if (!err && program_fd == kProgramFd &&
      ::fcntl(kProgramFd, F_SETFD, script ? 0 : FD_CLOEXEC) != 0)
    err = errno;
  // Everything past the program goes at exec, the report pipe included.
  if (!err && ::close_range(kProgramFd + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0)
    for (int fd = kProgramFd + 1; fd < 65536; ++fd) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  if (!err) {
    ::syscall(SYS_execveat, kProgramFd, "", argv, envp, AT_EMPTY_PATH);
    err = errno;
  }
  (void)!::write(report_fd, &err, sizeof err);
  ::_exit(127);
}


}  // namespace

std::vector<char*> exec_array(std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (auto& s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void set_env_for_toolkit_helpers(const std::string& name, const std::string& value) {
  auto& changed = changed_env();
  bool known = false;
  for (const auto& c : changed) known = known || c.name == name;
  if (!known) {
    const char* found = std::getenv(name.c_str());
    changed.push_back({name, found ? std::optional<std::string>(found) : std::nullopt});
  }
  ::setenv(name.c_str(), value.c_str(), 1);
}

const std::vector<FoundEnv>& env_changed_for_toolkit_helpers() { return changed_env(); }

std::vector<std::string> own_environment() {
  const auto& changed = changed_env();
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    std::string_view entry(*e);
    std::string_view name = entry.substr(0, entry.find('='));
    bool replaced = false;
    for (const auto& c : changed) replaced = replaced || c.name == name;
    if (!replaced) out.emplace_back(entry);
  }
  for (const auto& c : changed)
    if (c.value) out.push_back(c.name + "=" + *c.value);
  return out;
}

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  note_reaped(pid_);
  pid_ = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<ChildProcess, int> spawn_clean(std::vector<std::string> argv, const std::string& cwd,
                                      bool search_path) {
  if (argv.empty()) return fail(EINVAL);
  std::vector<char*> args = exec_array(argv);
  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // A child must not keep the launcher's own descriptors: the single-instance
  // socket (a child holding it would outlive the launcher and swallow the next
  // start), and those the toolkit and the web view leave open across exec.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  // Signal handling of the launcher's threads is not the child's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> env = own_environment();
  std::vector<char*> envp = exec_array(env);
  pid_t pid = -1;
  const bool on_path = search_path && argv[0].find('/') == std::string::npos;
  int rc = on_path ? ::posix_spawnp(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data())
                   : ::posix_spawn(&pid, argv[0].c_str(), &fa, &attr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(rc);
  return ChildProcess(pid);
}

Result<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd) {
  // The child changes folder before it executes, so a relative program path
  // would be looked up from the wrong place.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(program, ec);
  std::vector<std::string> argv{(ec ? program : abs).string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = spawn_clean(std::move(argv), cwd.string(), false);
  if (!child) return fail(error_text(std::error_code(child.error(), std::generic_category())));
  return *child;
}

Result<ChildProcess, std::string> start_opened_program(int program_fd, const std::string& argv0,
                                                       const std::vector<std::string>& args,
                                                       int dir_fd) {
  std::vector<std::string> copies{argv0};
  copies.insert(copies.end(), args.begin(), args.end());
  std::vector<char*> argv = exec_array(copies);
  std::vector<std::string> env = own_environment();
  std::vector<char*> envp = exec_array(env);
  char head[2] = {};
  const bool script = ::pread(program_fd, head, 2, 0) == 2 && head[0] == '#' && head[1] == '!';

  // The pipe is kept above the program's slot, so moving the program to 3
  // cannot close it.
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0)
    return fail(error_text(std::error_code(errno, std::generic_category())));
  int report[2] = {::fcntl(pipe_fds[0], F_DUPFD_CLOEXEC, 10),
                   ::fcntl(pipe_fds[1], F_DUPFD_CLOEXEC, 10)};
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (report[0] < 0 || report[1] < 0) {
    int e = errno;
    for (int fd : report)
      if (fd >= 0) ::close(fd);
    return fail(error_text(std::error_code(e, std::generic_category())));
  }
  pid_t pid = ::fork();
  if (pid == 0) exec_opened(program_fd, dir_fd, script, argv.data(), envp.data(), report[1]);
  int fork_err = errno;
  ::close(report[1]);
  if (pid < 0) {
    ::close(report[0]);
    return fail(error_text(std::error_code(fork_err, std::generic_category())));
  }
  note_started_client(pid);  // the game runs until the child is reaped
  int child_err = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &child_err, sizeof child_err);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof child_err)) {
    ChildProcess(pid).wait();
    return fail(error_text(std::error_code(child_err, std::generic_category())));
  }
  return ChildProcess(pid);
}

namespace {

// The mode with the execute bits matching its read bits, for a regular file
// that has none yet; none when nothing is to change.
std::optional<mode_t> with_execute_bits(const struct stat& st) {
  if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH))) return std::nullopt;
  mode_t add = S_IXUSR;
  if (st.st_mode & S_IRGRP) add |= S_IXGRP;
  if (st.st_mode & S_IROTH) add |= S_IXOTH;
  return (st.st_mode & 07777) | add;
}

}  // namespace

void make_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return;
  if (auto mode = with_execute_bits(st)) ::chmod(path.c_str(), *mode);
}

void make_executable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return;
  if (auto mode = with_execute_bits(st)) (void)::fchmod(fd, *mode);
}

// Detached runtime tasks may still be running when a program ends, so no
// static destructor may run under them: _exit, after flushing what was written.
void end_process(int code) {
  std::fflush(nullptr);
#if defined(__SANITIZE_ADDRESS__)
  // _exit skips the leak check an AddressSanitizer build runs at exit; run it
  // here, so the tests that start our programs see their leaks (the check ends
  // the process with its own code when something leaked).
  __lsan_do_leak_check();
#endif
  ::_exit(code);
}

}  // namespace base
}  // namespace vdm
