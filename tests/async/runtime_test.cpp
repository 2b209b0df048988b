#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "async/runtime.hpp"

using namespace std::chrono_literals;
using vdm::Runtime;
using vdm::TaskResult;

namespace {

TEST(Runtime, BlockingWorkResumesTheTaskWithItsValue) {
  auto r = vdm::block_on([]() -> asio::awaitable<TaskResult<int>> {
    co_return co_await vdm::run_blocking([] { return 41 + 1; });
  }());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, 42);
}

TEST(Runtime, ThrowingBlockingWorkBecomesATaskFailureWithItsText) {
  auto r = vdm::block_on([]() -> asio::awaitable<TaskResult<int>> {
    co_return co_await vdm::run_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  }());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("disk on fire"), std::string::npos);
}

// The routine stays held on a gate the test controls until the deadline's
// result is back, so the task cannot have waited for it; once released, the
// routine still runs to its end and its result is dropped.
// The promise the routine fulfils is shared with it: the test's wait can wake
// while set_value is still finishing on the pool thread, so the test must not
// own the only reference. The routines are named before the co_await, as
// everywhere in the launcher: GCC 12 destroys a capturing lambda temporary
// inside a co_await expression twice.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::shared_ptr<std::promise<void>> ended = std::make_shared<std::promise<void>>();
  std::future<void> ended_seen = ended->get_future();
};

TEST(Runtime, DeadlineAroundRunBlockingDoesNotWaitForTheRoutine) {
  Gate gate;
  auto r = vdm::block_on([&]() -> asio::awaitable<std::optional<TaskResult<int>>> {
    auto routine = [opened = gate.opened, ended = gate.ended] {
      opened.wait();
      ended->set_value();
      return 1;
    };
    co_return co_await vdm::with_deadline(vdm::run_blocking(std::move(routine)), 30ms);
  }());
  EXPECT_FALSE(r.has_value());
  gate.open.set_value();
  gate.ended_seen.wait();  // the routine ends before the next test
}

// A routine that ends at once wakes its task at once, however the task
// threads interleave with the pool: many quick routines under a deadline far
// longer than the test all come back through. The outer deadline only bounds
// a lost wake-up, which would otherwise hold the task for the whole hour.
TEST(Runtime, DeadlineLetsAQuickRoutineThrough) {
  auto r = vdm::block_on([]() -> asio::awaitable<std::optional<TaskResult<int>>> {
    auto quick = vdm::run_blocking([] { return 3; });
    co_return co_await vdm::with_deadline(std::move(quick), 5s);
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(**r, 3);

  int through = vdm::block_on([]() -> asio::awaitable<int> {
    int n = 0;
    for (int i = 0; i < 200; ++i) {
      auto quick = vdm::with_deadline(vdm::run_blocking([i] { return i; }), std::chrono::hours(1));
      auto guarded = vdm::with_deadline(std::move(quick), 30s);
      auto v = co_await std::move(guarded);
      if (!v) co_return n;  // held back: the wake-up was lost
      if (*v && **v && ***v == i) ++n;
    }
    co_return n;
  }());
  EXPECT_EQ(through, 200);
}

TEST(Runtime, DeadlineCancelsAnAsyncOperation) {
  auto r = vdm::block_on([]() -> asio::awaitable<std::optional<int>> {
    co_return co_await vdm::with_deadline(
        []() -> asio::awaitable<int> {
          co_await vdm::sleep_for(10s);
          co_return 1;
        }(),
        20ms);
  }());
  EXPECT_FALSE(r.has_value());
}

TEST(Runtime, ManyBlockedRoutinesDoNotStarveTasks) {
  // 16 transfers' worth of blocked routines must leave room for a task's own
  // blocking step and its timers.
  std::atomic<bool> release{false};
  std::vector<vdm::JoinHandle<int>> blocked;
  for (int i = 0; i < 16; ++i)
    // Coroutine lambdas must not capture: the lambda object is gone once the
    // task is started, so the flag travels as a parameter.
    blocked.push_back(vdm::spawn_joinable([](std::atomic<bool>* go) -> asio::awaitable<int> {
      auto r = co_await vdm::run_blocking([go] {
        while (!*go) std::this_thread::sleep_for(1ms);
        return 1;
      });
      co_return r.ok() ? *r : 0;
    }(&release)));
  auto r = vdm::block_on([]() -> asio::awaitable<TaskResult<int>> {
    co_await vdm::sleep_for(5ms);
    co_return co_await vdm::run_blocking([] { return 7; });
  }());
  EXPECT_EQ(*r, 7);
  release = true;
  int sum = vdm::block_on([&]() -> asio::awaitable<int> {
    int s = 0;
    for (auto& b : blocked) s += *(co_await b.join());
    co_return s;
  }());
  EXPECT_EQ(sum, 16);
}

TEST(Runtime, JoinReportsATaskThatThrew) {
  auto jh = vdm::spawn_joinable([]() -> asio::awaitable<int> {
    co_await vdm::sleep_for(1ms);
    throw std::runtime_error("worker broke");
  }());
  auto r =
      vdm::block_on([&]() -> asio::awaitable<TaskResult<int>> { co_return co_await jh.join(); }());
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().text.find("worker broke"), std::string::npos);
}

TEST(Runtime, DetachedTaskFailureIsContainedAndReported) {
  vdm::OneShot<std::string> got;
  vdm::spawn_task(
      []() -> asio::awaitable<void> {
        co_await vdm::sleep_for(1ms);
        throw std::runtime_error("boom");
      }(),
      [got](const vdm::TaskFailure& f) { got.send(f.text); });
  auto text = vdm::block_on(got.receive());
  EXPECT_NE(text.find("boom"), std::string::npos);
}

// A receiver already waiting is woken by a value sent from another thread,
// and only the first value counts. The receiver runs on a context of its own,
// run until it has nothing left to do but wait on the channel, so it is
// waiting before the send, whatever the machine's load.
TEST(Runtime, OneShotDeliversTheFirstValueToAWaitingReceiver) {
  vdm::OneShot<int> ch;
  asio::io_context receiver;
  std::optional<int> got;
  asio::co_spawn(receiver, ch.receive(), [&](std::exception_ptr, int v) { got = v; });
  receiver.poll();
  ASSERT_FALSE(got.has_value());
  std::thread([ch] {
    ch.send(5);
    ch.send(6);
  }).join();
  receiver.run();
  EXPECT_EQ(got, std::optional<int>(5));
  vdm::OneShot<int> early;
  early.send(9);  // sent before anyone waits
  EXPECT_EQ(vdm::block_on(early.receive()), 9);
}

}  // namespace
