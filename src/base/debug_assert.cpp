/*
 * Prints a broken invariant on stderr as file, line, function and condition, flushes, then aborts.
 */
#include "base/debug_assert.hpp"

#include <cstdio>
#include <cstdlib>

namespace vdm {
inline namespace base {

void debug_assert_failed(const char* cond, const char* file, int line, const char* func) noexcept {
  std::fprintf(stderr, "%s:%d: %s: invariant broken: %s\n", file, line, func, cond);
  std::fflush(stderr);
  std::abort();
}

}  // namespace base
}  // namespace vdm
