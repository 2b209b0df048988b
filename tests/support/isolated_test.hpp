// The parent's half of a GoogleTest test that runs isolated (isolation.hpp):
//
//   TEST(Suite, Name) {
//     if (!vdm::test::in_isolated_run()) return vdm::test::run_current_test_isolated();
//     ... the test itself, in the child ...
//   }
//
// Header only: the support library does not link GoogleTest.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/isolation.hpp"

namespace vdm::test {

// The current test again in a child process, whose verdict becomes this
// one's; a skip there is a skip here.
inline void run_current_test_isolated() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto run = rerun_isolated(std::string(info->test_suite_name()) + "." + info->name());
  if (run.code == 0 && run.output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << run.output;
  EXPECT_EQ(run.code, 0) << run.output;
}

}  // namespace vdm::test
