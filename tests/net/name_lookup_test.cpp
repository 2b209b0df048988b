// The lookup pool's own rules, with a resolver that answers when the test
// lets it: lookups beyond the threads wait their turn, one beyond the queue
// fails at once, one still queued at its deadline is dropped unrun.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/name_lookup.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Answers 10.0.0.1 for every name, once opened; records what it was asked.
struct GatedResolver {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::string> asked;

  Resolver resolver() {
    return [this](const std::string& host, std::uint16_t port) {
      std::unique_lock lk(mu);
      asked.push_back(host);
      cv.notify_all();
      cv.wait(lk, [this] { return open; });
      HostAddress a;
      auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(0x0a000001);
      a.length = sizeof(sockaddr_in);
      return std::vector<HostAddress>{a};
    };
  }
  bool wait_asked(std::size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] { return asked.size() >= n; });
  }
  void let_go() {
    std::lock_guard lk(mu);
    open = true;
    cv.notify_all();
  }
};

struct Outcome {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::optional<LookupResult>> results;
  explicit Outcome(std::size_t n) : results(n) {}
  std::function<void(LookupResult)> slot(std::size_t i) {
    return [this, i](LookupResult r) {
      std::lock_guard lk(mu);
      results[i] = std::move(r);
      cv.notify_all();
    };
  }
  bool wait_all() {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 30s, [&] {
      for (const auto& r : results)
        if (!r) return false;
      return true;
    });
  }
};

TEST(NameLookups, QueueWithinItsBoundAndRefuseBeyondIt) {
  GatedResolver gate;
  NameLookups pool({.threads = 1, .queued = 1}, gate.resolver());
  Outcome out(3);
  const auto far = Clock::now() + 60s;
  pool.submit("running.test", 80, far, out.slot(0));
  ASSERT_TRUE(gate.wait_asked(1));
  pool.submit("queued.test", 80, far, out.slot(1));
  pool.submit("refused.test", 80, far, out.slot(2));
  {
    std::lock_guard lk(out.mu);
    ASSERT_TRUE(out.results[2].has_value()) << "the refusal comes at once";
    ASSERT_FALSE(out.results[2]->ok());
    EXPECT_EQ(out.results[2]->error(), LookupFailure::pool_full);
  }
  gate.let_go();
  ASSERT_TRUE(out.wait_all());
  for (std::size_t i : {0u, 1u}) {
    ASSERT_TRUE(out.results[i]->ok()) << i;
    EXPECT_EQ((*out.results[i])->front().text(), "10.0.0.1");
  }
  EXPECT_EQ(gate.asked, (std::vector<std::string>{"running.test", "queued.test"}));
}

TEST(NameLookups, AQueuedLookupPastItsDeadlineIsDroppedUnrun) {
  GatedResolver gate;
  NameLookups pool({.threads = 1, .queued = 4}, gate.resolver());
  Outcome out(1);
  pool.submit("running.test", 80, Clock::now() + 60s, [](LookupResult) {});
  ASSERT_TRUE(gate.wait_asked(1));
  auto waited = pool.resolve("late.test", 80, Clock::now() + 50ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), LookupFailure::timed_out);
  gate.let_go();
  // The next lookup runs; the late one never reached the resolver.
  ASSERT_TRUE(pool.resolve("next.test", 80, Clock::now() + 30s).ok());
  EXPECT_EQ(gate.asked, (std::vector<std::string>{"running.test", "next.test"}));
}

}  // namespace
}  // namespace vdm
