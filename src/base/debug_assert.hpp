// Invariants that only a bug can break: a gate released that is not held, a
// job index past its list, a save begun while another runs. Checked where
// VDM_DEBUG_CHECKS is defined (debug builds and every sanitizer and fuzz
// build, so their test stages stop on the broken state where it happens,
// with the condition, file, line and function); free in the plain build.
// Never a check of outside input: that is a failure value.
#pragma once

#if defined(VDM_DEBUG_CHECKS)
#define VDM_DEBUGASSERT(cond)                                                                \
  ((cond) ? static_cast<void>(0)                                                            \
          : ::vdm::base::debug_assert_failed(#cond, __FILE__, __LINE__, __func__))
#else
// Unevaluated, so what only an assertion reads still counts as used.
#define VDM_DEBUGASSERT(cond) static_cast<void>(sizeof(!(cond)))
#endif

namespace vdm {
inline namespace base {

// Reports the broken invariant on stderr and aborts (a sanitizer prints the
// stack there).
[[noreturn]] void debug_assert_failed(const char* cond, const char* file, int line,
                                      const char* func) noexcept;

// Whether this build checks the invariants.
constexpr bool kDebugChecks =
#if defined(VDM_DEBUG_CHECKS)
    true;
#else
    false;
#endif

}  // namespace base
}  // namespace vdm
