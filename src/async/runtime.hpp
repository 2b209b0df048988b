// The async runtime: io_context threads run coroutine tasks and timers, a
// separate blocking pool runs file work, hashing and HTTP transfers so that a
// transfer that blocks for minutes never holds up a task.
#pragma once

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace async {

// A task that ended abnormally (threw, or was dropped) carries the text the
// runtime gives for it.
struct TaskFailure {
  std::string text;
};

template <class T>
using TaskResult = Result<T, TaskFailure>;

// There is one runtime, the process-wide one; every helper below uses it.
class Runtime {
 public:
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  asio::any_io_executor executor() { return io_.get_executor(); }

  // Runs `fn` on the blocking pool. The pool starts with no thread and adds
  // one whenever every thread it has is taken, up to its size: most runs of
  // the launcher need a handful, and each idle thread costs its stack.
  template <class Fn>
  void post_blocking(Fn fn) {
    ++blocking_taken_;
    grow_blocking();
    asio::post(blocking_, [this, fn = std::move(fn)]() mutable {
      struct Done {
        std::atomic<unsigned>& taken;
        ~Done() { --taken; }
      } done{blocking_taken_};
      fn();
    });
  }

  // Stops the task threads and the pool and joins them. Pending tasks are
  // dropped. Only tests and tools call it; the launcher exits the process.
  void shutdown();

  // The process-wide runtime, started on first use. It is never destroyed, so
  // detached tasks still running at exit never touch a destroyed object.
  static Runtime& global();

 private:
  Runtime(unsigned io_threads, unsigned blocking_threads);
  void grow_blocking();

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::thread_pool blocking_{0};
  const unsigned blocking_max_;
  std::atomic<unsigned> blocking_taken_{0};  // routines queued or running
  std::mutex blocking_mu_;
  bool blocking_stopped_ = false;
  std::vector<std::thread> blocking_threads_;  // attached to blocking_
  std::vector<std::thread> threads_;
  std::once_flag stopped_;
};

std::string describe_exception(std::exception_ptr e);

// Starts a detached task on the global runtime; nobody awaits it. A task that
// throws is contained: the optional callback gets its text.
void spawn_task(asio::awaitable<void> task,
                std::function<void(const TaskFailure&)> on_failure = {});

// A one-shot channel: one value sent, one receiver awaiting it. Sending twice
// keeps the first value. Safe from any thread.
template <class T>
class OneShot {
  using Channel = asio::experimental::concurrent_channel<void(std::error_code, std::optional<T>)>;

 public:
  OneShot() : st_(std::make_shared<State>(Runtime::global().executor())) {}

  void send(T value) const {
    if (st_->sent.exchange(true)) return;
    st_->ch.try_send(std::error_code{}, std::optional<T>(std::move(value)));
  }

  bool sent() const { return st_->sent.load(); }

  asio::awaitable<T> receive() const {
    auto st = st_;
    std::optional<T> v = co_await st->ch.async_receive(asio::use_awaitable);
    co_return std::move(*v);
  }

 private:
  struct State {
    explicit State(asio::any_io_executor ex) : ch(ex, 1) {}
    std::atomic<bool> sent{false};
    Channel ch;
  };
  std::shared_ptr<State> st_;
};

// Runs a blocking routine on the global runtime's blocking pool and awaits its result.
// The task itself stays on the task threads (an asio coroutine always resumes
// on its own executor); the routine's result comes back through a channel.
// A routine that throws gives a TaskFailure with its text. Under a deadline
// (with_deadline) the wait ends when the deadline passes; the routine still
// runs to its end on the pool and its result is dropped.
namespace detail {
// Starts `f` on the blocking pool; its result, or the text of what it threw,
// arrives on the channel.
template <class F>
OneShot<TaskResult<std::invoke_result_t<F>>> start_blocking(F f) {
  using R = std::invoke_result_t<F>;
  static_assert(!std::is_void_v<R>, "return a value (vdm::Unit) from blocking routines");
  OneShot<TaskResult<R>> done;
  Runtime::global().post_blocking([done, f = std::move(f)]() mutable {
    try {
      done.send(TaskResult<R>(f()));
    } catch (...) {
      done.send(fail(TaskFailure{describe_exception(std::current_exception())}));
    }
  });
  return done;
}
}  // namespace detail

template <class F>
auto run_blocking(F f) -> asio::awaitable<TaskResult<std::invoke_result_t<F>>> {
  auto done = detail::start_blocking(std::move(f));
  co_return co_await done.receive();
}

template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit);

asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration d);

namespace detail {
template <class T>
asio::awaitable<std::optional<T>> race_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer timer(ex, limit);
  auto r = co_await (std::move(op) || timer.async_wait(asio::use_awaitable));
  if (r.index() == 0) co_return std::optional<T>(std::move(std::get<0>(r)));
  co_return std::nullopt;
}
}  // namespace detail

// Awaits `op` for at most `limit`; none when the deadline came first (the
// operation is cancelled then).
// The operation and the timer run as two coroutines of their own; on the task
// executor (several threads) one could finish on one thread while the other
// was still being started on another, and the group's cancellation of the
// loser is not safe against that. A strand keeps them one at a time.
template <class T>
asio::awaitable<std::optional<T>> with_deadline(asio::awaitable<T> op,
                                                std::chrono::steady_clock::duration limit) {
  auto ex = co_await asio::this_coro::executor;
  auto strand = asio::make_strand(ex);
  auto raced =
      asio::co_spawn(strand, detail::race_deadline(std::move(op), limit), asio::use_awaitable);
  co_return co_await std::move(raced);
}

// A task started with a handle that can be awaited (update runs wait for their
// workers and reporter).
template <class T>
class JoinHandle {
 public:
  asio::awaitable<TaskResult<T>> join() const { co_return co_await done_.receive(); }
  OneShot<TaskResult<T>> done_;
};

namespace detail {
// Results travel through a channel rather than co_spawn's own value, which
// would have to be default-constructible.
template <class T>
asio::awaitable<void> deliver_to(asio::awaitable<T> task, OneShot<TaskResult<T>> done) {
  T v = co_await std::move(task);
  done.send(TaskResult<T>(std::move(v)));
}
}  // namespace detail

template <class T>
JoinHandle<T> spawn_joinable(asio::awaitable<T> task) {
  JoinHandle<T> jh;
  auto done = jh.done_;
  asio::co_spawn(Runtime::global().executor(), detail::deliver_to<T>(std::move(task), done),
                 [done](std::exception_ptr e) {
                   if (e) done.send(fail(TaskFailure{describe_exception(e)}));
                 });
  return jh;
}

// Runs an awaitable to completion from plain (non-runtime) code: tools and
// tests. Never call it from a runtime thread. An exception is rethrown here.
template <class T>
T block_on(asio::awaitable<T> task) {
  auto jh = spawn_joinable(std::move(task));
  // Shared with the waiting task: set_value may still be running on its
  // thread when this thread wakes up and returns.
  auto p = std::make_shared<std::promise<TaskResult<T>>>();
  auto fut = p->get_future();
  asio::co_spawn(
      Runtime::global().executor(),
      [](JoinHandle<T> h, std::shared_ptr<std::promise<TaskResult<T>>> out)
          -> asio::awaitable<void> { out->set_value(co_await h.join()); }(jh, p),
      asio::detached);
  auto r = fut.get();
  if (!r.ok()) throw std::runtime_error(r.error().text);
  return std::move(r).value();
}
inline void block_on(asio::awaitable<void> task) {
  auto p = std::make_shared<std::promise<void>>();
  auto fut = p->get_future();
  asio::co_spawn(Runtime::global().executor(), std::move(task), [p](std::exception_ptr e) {
    if (e)
      p->set_exception(e);
    else
      p->set_value();
  });
  fut.get();
}

}  // namespace async
}  // namespace vdm
