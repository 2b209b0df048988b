/*
 * Starts child processes with posix_spawnp and tracks each through Child, which owns the pid until
 * it is waited for or moved from. The constructor sets file actions for standard input, output and
 * error, the working folder and the closing of every descriptor from 3 up. wait, wait_for,
 * wait_exec and signal act on that pid, and the destructor kills and reaps a child never waited
 * for. output_of runs a program with its standard output on a pipe and reads it to the end.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace vdm::test {

namespace {

// The pointers point into the given strings, which must outlive the array; the trailing null ends
// an argv or envp list.
std::vector<char*> pointers(const std::vector<std::string>& strings) {
  std::vector<char*> out;
  out.reserve(strings.size() + 1);
  for (const auto& s : strings) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

// A child ended by a signal gives -1.
int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

// `out_fd`, when not -1, becomes standard output in place of `options.out`,
// and standard error is then thrown away unless it follows standard output.
Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options, int out_fd) {
  if (argv.empty()) {
    error_ = "no program";
    return;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (options.no_input) posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    posix_spawn_file_actions_adddup2(&fa, out_fd, 1);
    if (!options.err_to_out) posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  } else if (!options.out.empty()) {
    // Output is appended to the file, created with mode 0644 when missing.
    posix_spawn_file_actions_addopen(&fa, 1, options.out.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
  }
  // File actions run in order, so standard error follows wherever standard output was just sent:
  // the pipe or the file.
  if (options.err_to_out) posix_spawn_file_actions_adddup2(&fa, 1, 2);
  // Descriptors from 3 up are closed in the child, so it inherits only the three standard streams.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, options.cwd.c_str());

  auto args = pointers(argv);
  auto env = pointers(options.env);
  // An empty environment list means the child inherits this process's environment.
  char** envp = options.env.empty() ? environ : env.data();
  // posix_spawnp searches PATH when argv[0] has no slash.
  int rc = posix_spawnp(&pid_, argv[0].c_str(), &fa, nullptr, args.data(), envp);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    pid_ = -1;
    error_ = argv[0] + ": " + std::strerror(rc);
  }
}

Child::Child(const std::vector<std::string>& argv, const SpawnOptions& options)
    : Child(argv, options, -1) {}

Child::Child(Child&& other) noexcept
    : pid_(other.pid_), code_(other.code_), error_(std::move(other.error_)) {
  // The moved-from object gets pid -1, so its destructor neither kills nor waits.
  other.pid_ = -1;
}

Child::~Child() {
  // Only a started child whose exit was never collected is killed.
  if (pid_ <= 0 || code_) return;
  ::kill(pid_, SIGKILL);
  wait();
}

int Child::wait() {
  if (pid_ <= 0) return -1;
  if (code_) return *code_;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  // Any waitpid failure other than EINTR stores -1, so later calls return -1 without waiting
  // again.
  code_ = r == pid_ ? exit_code(status) : -1;
  return *code_;
}

std::optional<int> Child::wait_for(std::chrono::milliseconds limit) {
  // Without a child this gives -1 rather than none.
  if (pid_ <= 0) return -1;
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!code_) {
    int status = 0;
    // WNOHANG makes this a poll, repeated every 5 ms until the child ends or the limit passes.
    pid_t r = ::waitpid(pid_, &status, WNOHANG);
    if (r == pid_)
      code_ = exit_code(status);
    else if (r < 0 && errno != EINTR)
      code_ = -1;  // not ours to wait for any more
    else if (std::chrono::steady_clock::now() >= until)
      break;
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return code_;
}

bool Child::wait_exec(const std::filesystem::path& program, std::chrono::milliseconds limit) const {
  if (pid_ <= 0 || code_) return false;
  // /proc/<pid>/exe is the link to the image the process runs, which changes once the child execs.
  const auto link = "/proc/" + std::to_string(pid_) + "/exe";
  const auto until = std::chrono::steady_clock::now() + limit;
  std::error_code ec;
  // weakly_canonical resolves links in the wanted path so it compares with the fully resolved path
  // the kernel reports.
  const auto want = std::filesystem::weakly_canonical(program, ec);
  while (true) {
    auto exe = std::filesystem::read_symlink(link, ec);
    if (!ec && exe == want) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

void Child::signal(int sig) const {
  if (pid_ > 0 && !code_) ::kill(pid_, sig);
}

std::string output_of(const std::vector<std::string>& argv, const SpawnOptions& options) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  Child child(argv, options, fds[1]);
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  // The child is reaped after its output ends; its exit code is not returned.
  child.wait();
  return out;
}

}  // namespace vdm::test
