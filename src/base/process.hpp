// Starting a program with an argument vector (no shell, no command-line
// quoting) and waiting for it to end; the one way our own programs end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

// A started child. wait() may be called once, from any one thread.
class ChildProcess {
 public:
  ChildProcess() = default;
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid() const { return pid_; }
  // Blocks until the child ends; its exit status, or -1 when the wait failed
  // (which counts as ended) or it was ended by a signal.
  int wait();

 private:
  pid_t pid_ = -1;
};

// Sets the environment variable `name` to `value` for the helper processes
// the toolkit starts on its own (the web view's), which take the whole
// environment of this process. Every program the launcher starts itself
// (start_process, own_environment) gets the variable back as
// it was found. Only while no other thread exists: a write to the
// environment races every reader of it.
void set_env_for_toolkit_helpers(const std::string& name, const std::string& value);

// A variable changed by set_env_for_toolkit_helpers and its value before
// (none: it was not set).
struct FoundEnv {
  std::string name;
  std::optional<std::string> value;
};
const std::vector<FoundEnv>& env_changed_for_toolkit_helpers();

// This process's environment ("NAME=value") with those variables as found:
// the environment of a program the launcher starts itself.
std::vector<std::string> own_environment();

// Pointers to `strings` ended by a null pointer, the form exec and
// posix_spawn take an argument vector or an environment in; valid while
// `strings` is unchanged.
std::vector<char*> exec_array(std::vector<std::string>& strings);

// Starts `argv[0]` with the argument vector `argv` in own_environment(),
// standard streams inherited, in the working folder `cwd` (this process's when
// empty), looked up on PATH when `search_path` and the name has no "/". The
// child sees no descriptor of the launcher's beyond 0, 1 and 2, and no signal
// mask or handler of its threads. The error is the errno of the start.
Result<ChildProcess, int> spawn_clean(std::vector<std::string> argv, const std::string& cwd,
                                      bool search_path);

// Starts `program` with `args` (argv[1..]; argv[0] is the program path) in the
// working folder `cwd` through spawn_clean. The error is the system's text,
// for example "Permission denied".
Result<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd);

// Starts exactly the program open at `program_fd` (execveat with
// AT_EMPTY_PATH, no path looked up again) with `argv0` and `args`, in the
// folder open at `dir_fd` (fchdir), in own_environment(), signals as
// start_process gives them. The child keeps only 0-2, and a script client
// also its own script as 3, which its interpreter reads it through. The
// caller keeps both descriptors. The error is the system's text.
Result<ChildProcess, std::string> start_opened_program(int program_fd, const std::string& argv0,
                                                       const std::vector<std::string>& args,
                                                       int dir_fd);

// Adds the execute bits matching the read bits of a regular file that has no
// execute bit yet. Failures are ignored: the start then reports them.
void make_executable(const std::filesystem::path& path);
// The same for a file open at `fd`.
void make_executable(int fd);

// Ends this process with `code`: output flushed, no static destructor run.
// Every end of the launcher and of the headless tools goes through here.
[[noreturn]] void end_process(int code);

}  // namespace base
}  // namespace vdm
