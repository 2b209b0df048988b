// The builds whose stages exist to catch bugs stop where an invariant breaks,
// naming it; the plain build does not even evaluate the condition.
#include "base/debug_assert.hpp"

#include <gtest/gtest.h>

namespace vdm {
namespace {

TEST(DebugAssert, StopsOnABrokenInvariantOnlyWhereChecked) {
  int evaluated = 0;
  auto broken = [&] {
    ++evaluated;
    return false;
  };
  if constexpr (kDebugChecks) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(VDM_DEBUGASSERT(broken()), "invariant broken: broken\\(\\)");
    VDM_DEBUGASSERT(evaluated == 0);  // the condition ran in the dying child only
  } else {
    VDM_DEBUGASSERT(broken());
    EXPECT_EQ(evaluated, 0);
  }
}

}  // namespace
}  // namespace vdm
