#include "async/runtime.hpp"

#include <future>
#include <system_error>

namespace vdm {
inline namespace async {

Runtime::Runtime(unsigned io_threads, unsigned blocking_threads)
    : work_(asio::make_work_guard(io_)), blocking_max_(blocking_threads) {
  for (unsigned i = 0; i < io_threads; ++i) threads_.emplace_back([this] { io_.run(); });
}

void Runtime::grow_blocking() {
  std::lock_guard lk(blocking_mu_);
  // The count read under the lock: routines posted at the same time on other
  // threads each count, whichever of them takes the lock first.
  while (!blocking_stopped_ && blocking_taken_.load() > blocking_threads_.size() &&
         blocking_threads_.size() < blocking_max_) {
    try {
      blocking_threads_.emplace_back([this] { blocking_.attach(); });
    } catch (const std::system_error&) {
      return;  // No thread to be had: the routine waits for one of those there are.
    }
  }
}

Runtime::~Runtime() { shutdown(); }

void Runtime::shutdown() {
  std::call_once(stopped_, [this] {
    work_.reset();
    io_.stop();
    for (auto& t : threads_)
      if (t.joinable()) t.join();
    blocking_.stop();
    // Joined outside the lock: a routine still running may post another.
    std::vector<std::thread> attached;
    {
      std::lock_guard lk(blocking_mu_);
      blocking_stopped_ = true;
      attached.swap(blocking_threads_);
    }
    for (auto& t : attached)
      if (t.joinable()) t.join();
    blocking_.join();
  });
}

Runtime& Runtime::global() {
  // The blocking pool may grow to a size where the largest update run (8
  // transfers and 8 finalisations) plus a verification, the feed, the status
  // page and its name lookups never wait for a free blocking thread.
  static Runtime* rt =
      new Runtime(std::max(2u, std::min(4u, std::thread::hardware_concurrency())), 48);
  return *rt;
}

std::string describe_exception(std::exception_ptr e) {
  if (!e) return "task failed";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return std::string("task panicked: ") + ex.what();
  } catch (...) {
    return "task panicked";
  }
}

void spawn_task(asio::awaitable<void> task, std::function<void(const TaskFailure&)> on_failure) {
  asio::co_spawn(Runtime::global().executor(), std::move(task),
                 [on_failure = std::move(on_failure)](std::exception_ptr e) {
                   if (e && on_failure) on_failure(TaskFailure{describe_exception(e)});
                 });
}

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

}  // namespace async
}  // namespace vdm
