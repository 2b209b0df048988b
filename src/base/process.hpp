// Starting a program with an argument vector (no shell, no command-line
// quoting) and waiting for it to end; the one way our own programs end.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vdm::inline base {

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

// Starts `program` with `args` (argv[1..]; argv[0] is the program path) in the
// working folder `cwd`, standard streams inherited. The error is the system's
// text, for example "Permission denied".
Result<ChildProcess, std::string> start_process(const std::filesystem::path& program,
                                                const std::vector<std::string>& args,
                                                const std::filesystem::path& cwd);

// Adds the execute bits matching the read bits of a regular file that has no
// execute bit yet. Failures are ignored: the start then reports them.
void make_executable(const std::filesystem::path& path);

// Ends this process with `code`: output flushed, no static destructor run.
// Every end of the launcher and of the headless tools goes through here.
[[noreturn]] void end_process(int code);

// Replaces this process with a new start of the running executable with
// `args` (program path first); ends with code 0 when that cannot be done.
[[noreturn]] void restart_process(const std::vector<std::string>& args);

}  // namespace vdm::inline base
