#include "base/process.hpp"

#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "base/autostart.hpp"
#include "base/fs.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace vdm::inline base {

int ChildProcess::wait() {
  if (pid_ <= 0) return -1;
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  pid_ = -1;
  if (r < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

Result<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd) {
  // The child changes folder before it executes, so a relative program path
  // would be looked up from the wrong place.
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(program, ec);
  std::string prog = (ec ? program : abs).string();
  std::string dir = cwd.string();
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(prog.data());
  std::vector<std::string> copies(args);
  for (auto& a : copies) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  // The client must not keep the launcher's own descriptors (the
  // single-instance socket above all: a client holding it would outlive the
  // launcher and swallow the next start).
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
  // Signal handling of the launcher's threads is not the client's business.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, prog.c_str(), &fa, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(error_text(std::error_code(rc, std::generic_category())));
  return ChildProcess(pid);
}

void make_executable(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) return;
  mode_t add = S_IXUSR;
  if (st.st_mode & S_IRGRP) add |= S_IXGRP;
  if (st.st_mode & S_IROTH) add |= S_IXOTH;
  ::chmod(path.c_str(), st.st_mode | add);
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

void restart_process(const std::vector<std::string>& args) {
  std::string exe = current_executable();
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::fflush(nullptr);
  // Our sockets and the instance lock are close-on-exec: the new image takes
  // the guard over.
  if (!exe.empty()) ::execv(exe.c_str(), argv.data());
  end_process(0);
}

}  // namespace vdm::inline base
