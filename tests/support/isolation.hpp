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

}  // namespace vdm::test
