// Running one test again in a process of its own, for what a test must not do
// to the whole test program: lower its descriptor limit, or move it into
// network and mount namespaces of its own (a resolver that never answers).
//
//   if (!vdm::test::in_isolated_run()) {
//     auto run = vdm::test::rerun_isolated("Suite.Name");
//     if (run.code == kSkipped) GTEST_SKIP() << run.output;
//     ASSERT_EQ(run.code, 0) << run.output;
//     return;
//   }
//   ... the test itself, in the child ...
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vdm::test {

// True in the process that rerun_isolated started.
bool in_isolated_run();

struct IsolatedRun {
  int code = -1;       // the child's exit code; -1 when a signal ended it
  std::string output;  // its standard output and standard error
};

// Runs this test program again with only the tests of `gtest_filter`, with
// in_isolated_run() true there, and waits for it.
IsolatedRun rerun_isolated(const std::string& gtest_filter);

// Moves this process into network and mount namespaces of its own (through a
// user namespace when it is not root): only the loopback interface, brought
// up, and each (source, target) file bind-mounted over its target, seen by
// this process alone. Call it before any thread starts. The error text when
// the system does not allow it.
std::optional<std::string> enter_private_network(
    const std::vector<std::pair<std::filesystem::path, std::filesystem::path>>& overlays);

// A name server that takes every query on 127.0.0.1:53 (UDP) and never
// answers, inside the private network of enter_private_network; the system
// resolver is pointed at it by enter_network_with_silent_resolver.
class SilentResolver {
 public:
  SilentResolver();
  ~SilentResolver();
  const std::optional<std::string>& error() const { return error_; }  // why it could not bind
  SilentResolver(const SilentResolver&) = delete;
  SilentResolver& operator=(const SilentResolver&) = delete;
  // True once a query has come within `limit` (it stays unread).
  bool wait_for_query(std::chrono::milliseconds limit) const;

 private:
  int fd_ = -1;
  std::optional<std::string> error_;
};

// enter_private_network with /etc/resolv.conf naming only 127.0.0.1, with
// glibc told to wait `attempts` tries of `timeout_seconds` each, and
// /etc/nsswitch.conf asking files, then DNS. Files go into `dir`.
std::optional<std::string> enter_network_with_silent_resolver(const std::filesystem::path& dir,
                                                              int timeout_seconds, int attempts);

}  // namespace vdm::test

