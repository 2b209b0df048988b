#include "base/process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "base/autostart.hpp"
#include "base/fs.hpp"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/lsan_interface.h>
#endif

extern char** environ;

namespace vdm::inline base {
namespace {

std::vector<FoundEnv>& changed_env() {
  static std::vector<FoundEnv> v;
  return v;
}

// Sets close-on-exec on every descriptor from `first` up; where the kernel
// cannot mark a range (before Linux 5.11), each open one of /proc/self/fd.
void mark_close_on_exec_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  DIR* d = ::opendir("/proc/self/fd");
  if (!d) return;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (*end != '\0' || end == e->d_name || fd < first || fd == own) continue;
    int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
    if (flags >= 0) ::fcntl(static_cast<int>(fd), F_SETFD, flags | FD_CLOEXEC);
  }
  ::closedir(d);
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
  std::vector<std::string> arg_copies(args);
  std::vector<char*> argv = exec_array(arg_copies);
  std::vector<std::string> env = own_environment();
  std::vector<char*> envp = exec_array(env);
  std::fflush(nullptr);
  // Every descriptor above the standard streams closes at the exec, also those
  // the toolkit and the web view opened without close-on-exec; our sockets and
  // the instance lock go too, so the new image takes the guard over. Marked
  // rather than closed, so a failed exec still ends with them in place.
  mark_close_on_exec_from(3);
  if (!exe.empty()) ::execve(exe.c_str(), argv.data(), envp.data());
  end_process(0);
}

}  // namespace vdm::inline base
