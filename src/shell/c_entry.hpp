// The one way into the shell from GTK, GLib and WebKit: signal handlers, the
// page scheme's handler, idle and Unix-signal sources all come through C
// frames, which an exception must never cross (it would end the process
// without a word, or unwind through the toolkit's own state). Each entry
// point runs its body through c_entry, which stops any exception there,
// reports it on stderr and gives the toolkit the entry's "nothing done"
// answer instead. No toolkit header: the guard is tested without a display.
#pragma once

#include <cstddef>
#include <cstdio>
#include <exception>
#include <type_traits>

namespace vdm {
inline namespace shell {

// One line on stderr naming the entry point and what escaped its body.
inline void report_escaped(const char* where, const char* what) noexcept {
  std::fprintf(stderr, "veldmoor-launcher: %s stopped by an exception: %s\n", where, what);
}

// Runs `body` and gives its result. An exception it throws is reported with
// `where`, and the entry point answers with `failure` instead: the toolkit's
// "nothing done" value (FALSE for a handler that lets the event go on,
// G_SOURCE_REMOVE for a source), or an action called with the exception's
// text that gives the answer and finishes what the toolkit waits for (a
// scheme request). A body without a result needs no `failure`. The action may
// not throw, so nothing leaves the entry point.
template <class Body, class Failure = std::nullptr_t>
auto c_entry(const char* where, Body&& body, Failure&& failure = nullptr) noexcept
    -> std::invoke_result_t<Body&> {
  using R = std::invoke_result_t<Body&>;
  constexpr bool acts = std::is_invocable_v<Failure&, const char*>;
  static_assert(!acts || std::is_nothrow_invocable_r_v<R, Failure&, const char*>,
                "the failure action of a C entry point may not throw");
  static_assert(acts || std::is_void_v<R> || std::is_nothrow_constructible_v<R, Failure&>,
                "an entry point with a result needs the answer it gives on a failure");
  auto answer = [&](const char* what) noexcept -> R {
    report_escaped(where, what);
    if constexpr (acts)
      return failure(what);
    else if constexpr (!std::is_void_v<R>)
      return R(failure);
  };
  try {
    return body();
  } catch (const std::exception& e) {
    return answer(e.what());
  } catch (...) {
    return answer("an exception of no standard type");
  }
}

}  // namespace shell
}  // namespace vdm
