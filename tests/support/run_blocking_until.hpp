// Blocking work under a deadline: run_blocking's channel and with_deadline's
// timer together, as the runtime's tests drive them.
#pragma once

#include <chrono>
#include <optional>
#include <type_traits>

#include "async/runtime.hpp"

namespace vdm::test {

// run_blocking with a deadline: the task resumes when the routine ends or the
// deadline passes, whichever is first. A routine still running then is left to
// finish on its pool thread and its result is dropped (name lookups cannot be
// interrupted). None when the deadline came first.
// The result travels through the thread-safe one-shot channel and the timer
// stays with the waiting task: cancelling a timer from the routine's side
// would race the task's own wait on it (the task executor has several
// threads), and a cancel that came before the wait was lost, so a quick
// routine kept its caller waiting for the whole deadline.
template <class F>
auto run_blocking_until(F f, std::chrono::steady_clock::duration limit)
    -> asio::awaitable<std::optional<TaskResult<std::invoke_result_t<F>>>> {
  auto done = detail::start_blocking(std::move(f));
  auto received = done.receive();
  co_return co_await with_deadline(std::move(received), limit);
}

}  // namespace vdm::test
