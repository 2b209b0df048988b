// Starting programs from tests and benchmarks: an argument vector (no shell),
// looked up in PATH when argv[0] has no "/"; the child gets no descriptor of
// this process beyond 0, 1 and 2. (The launcher's own way of starting game
// clients is base/process, which knows no environment or redirections.)
//
//   vdm::test::Child c({tool, "--cdn", base}, {.out = dir / "out.jsonl"});
//   ASSERT_TRUE(c.started()) << c.error();
//   EXPECT_EQ(c.wait(), 0);
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace vdm::test {

struct SpawnOptions {
  std::vector<std::string> env{};  // the whole environment, "NAME=value"; this process's when empty
  // The working folder, this process's when empty; a relative program path is
  // looked up from it.
  std::filesystem::path cwd{};
  // Standard output appended to this file (created when missing);
  // inherited when empty. "/dev/null" throws it away.
  std::filesystem::path out{};
  bool err_to_out = false;  // standard error goes where standard output goes
  bool no_input = false;    // standard input reads /dev/null
};

// A started program. One still running when the object goes is killed
// (SIGKILL) and reaped, so no test leaves a child behind.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const SpawnOptions& options = {});
  ~Child();
  Child(Child&& other) noexcept;
  Child& operator=(Child&&) = delete;
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  bool started() const { return pid_ > 0; }
  const std::string& error() const { return error_; }  // why it did not start
  pid_t pid() const { return pid_; }

  // Its exit code once it has ended; -1 when a signal ended it or it never started.
  int wait();
  // The same if it ends within `limit`; none while it still runs.
  std::optional<int> wait_for(std::chrono::milliseconds limit);
  void signal(int sig) const;
  // Whether it runs `program` (its /proc/PID/exe), waiting up to `limit` for
  // the exec: a started child may still be this program's copy for a while.
  bool wait_exec(const std::filesystem::path& program,
                 std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

 private:
  friend std::string output_of(const std::vector<std::string>&, const SpawnOptions&);
  Child(const std::vector<std::string>& argv, const SpawnOptions& options, int out_fd);

  pid_t pid_ = -1;
  std::optional<int> code_;
  std::string error_;
};

// Runs a program to its end; what it wrote to standard output. Standard error
// is thrown away unless `err_to_out`; `out` is not used.
std::string output_of(const std::vector<std::string>& argv, const SpawnOptions& options = {});

}  // namespace vdm::test
