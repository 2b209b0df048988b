// The lookup threads' own rules, with a resolver that holds the names the
// test calls stuck until it lets them go: names beyond the threads wait their
// turn, one beyond the queue fails at once, one still queued at its deadline
// is dropped unrun; the callers of one name share its lookup; a purpose never
// waits behind another's stuck names; a stuck name fails at once until it is
// tried again.
#include <gtest/gtest.h>

#include <netinet/in.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <vector>

#include "net/name_lookup.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

bool held(const std::string& host) { return host.ends_with(".stuck"); }

// Answers 10.0.0.1 for every name; holds the names ending in ".stuck" until
// let go (at the latest when it goes, so that a failed test ends), then gives
// them `late_answer` addresses. Records what it was asked.
struct GatedResolver {
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = false;
    bool late_answer = true;  // false: a held name ends with no address
    std::vector<std::string> asked;
  };
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  ~GatedResolver() { let_go(); }

  Resolver resolver() {
    return [g = gate](const std::string& host, std::uint16_t port) {
      std::unique_lock lk(g->mu);
      g->asked.push_back(host);
      g->cv.notify_all();
      if (held(host)) g->cv.wait(lk, [&] { return g->open; });
      if (held(host) && !g->late_answer) return std::vector<HostAddress>{};
      HostAddress a;
      auto* in = reinterpret_cast<sockaddr_in*>(&a.storage);
      in->sin_family = AF_INET;
      in->sin_port = htons(port);
      in->sin_addr.s_addr = htonl(0x0a000001);
      a.length = sizeof(sockaddr_in);
      return std::vector<HostAddress>{a};
    };
  }
  void answer_late_with_nothing() {
    std::lock_guard lk(gate->mu);
    gate->late_answer = false;
  }
  bool wait_asked(std::size_t n) {
    std::unique_lock lk(gate->mu);
    return gate->cv.wait_for(lk, 30s, [&] { return gate->asked.size() >= n; });
  }
  std::vector<std::string> asked() {
    std::lock_guard lk(gate->mu);
    return gate->asked;
  }
  std::size_t times_asked(const std::string& host) {
    auto all = asked();
    return std::count(all.begin(), all.end(), host);
  }
  void let_go() {
    std::lock_guard lk(gate->mu);
    gate->open = true;
    gate->cv.notify_all();
  }
};

// The answers of numbered lookups; kept alive by the callbacks too, so that
// a late answer after a failed test lands somewhere.
struct Outcome {
  struct Slots {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::optional<LookupResult>> results;
  };
  std::shared_ptr<Slots> s = std::make_shared<Slots>();
  explicit Outcome(std::size_t n) { s->results.resize(n); }

  std::function<void(LookupResult)> slot(std::size_t i) {
    return [s = s, i](LookupResult r) {
      std::lock_guard lk(s->mu);
      s->results[i] = std::move(r);
      s->cv.notify_all();
    };
  }
  bool wait_all() {
    std::unique_lock lk(s->mu);
    return s->cv.wait_for(lk, 30s, [&] {
      for (const auto& r : s->results)
        if (!r) return false;
      return true;
    });
  }
  std::size_t answered() {
    std::lock_guard lk(s->mu);
    return std::count_if(s->results.begin(), s->results.end(),
                         [](const auto& r) { return r.has_value(); });
  }
  std::optional<LookupResult> result(std::size_t i) {
    std::lock_guard lk(s->mu);
    return s->results[i];
  }
  // The failure slot `i` was given so far (within the call that started it).
  std::optional<LookupFailure> refusal(std::size_t i) {
    auto r = result(i);
    if (!r || r->ok()) return std::nullopt;
    return r->error();
  }
  // The port of slot `i`'s first address; 0 when it has none.
  std::uint16_t port(std::size_t i) {
    auto r = result(i);
    if (!r || !r->ok() || (*r)->empty()) return 0;
    return ntohs(reinterpret_cast<const sockaddr_in*>(&(*r)->front().storage)->sin_port);
  }
};

constexpr auto world = LookupPurpose::world_pings;

TEST(NameLookups, QueueWithinItsBoundAndRefuseBeyondIt) {
  GatedResolver gate;
  NameLookups pool(NameLookupLimits::each({.threads = 1, .queued = 1}), gate.resolver());
  Outcome out(3);
  const auto far = Clock::now() + 60s;
  pool.submit(world, "running.stuck", 80, far, out.slot(0));
  ASSERT_TRUE(gate.wait_asked(1));
  pool.submit(world, "queued.test", 80, far, out.slot(1));
  pool.submit(world, "refused.test", 80, far, out.slot(2));
  EXPECT_EQ(out.refusal(2), LookupFailure::pool_full) << "the refusal comes at once";
  gate.let_go();
  ASSERT_TRUE(out.wait_all());
  for (std::size_t i : {0u, 1u}) {
    auto r = out.result(i);
    ASSERT_TRUE(r && r->ok()) << i;
    EXPECT_EQ((*r)->front().text(), "10.0.0.1");
  }
  EXPECT_EQ(gate.asked(), (std::vector<std::string>{"running.stuck", "queued.test"}));
}

TEST(NameLookups, AQueuedLookupPastItsDeadlineIsDroppedUnrun) {
  GatedResolver gate;
  NameLookups pool(NameLookupLimits::each({.threads = 1, .queued = 4}), gate.resolver());
  pool.submit(world, "running.stuck", 80, Clock::now() + 60s, [](LookupResult) {});
  ASSERT_TRUE(gate.wait_asked(1));
  auto waited = pool.resolve(world, "late.test", 80, Clock::now() + 50ms);
  ASSERT_FALSE(waited.ok());
  EXPECT_EQ(waited.error(), LookupFailure::timed_out);
  gate.let_go();
  // The next lookup runs; the late one never reached the resolver.
  ASSERT_TRUE(pool.resolve(world, "next.test", 80, Clock::now() + 30s).ok());
  EXPECT_EQ(gate.asked(), (std::vector<std::string>{"running.stuck", "next.test"}));
}

// Thirty worlds on one host: one lookup, every caller answered on its port.
TEST(NameLookups, CallersOfOneNameShareItsLookup) {
  GatedResolver gate;
  NameLookups pool({}, gate.resolver());
  Outcome out(30);
  for (std::uint16_t i = 0; i < 30; ++i)
    pool.submit(world, "worlds.stuck", 7000 + i, Clock::now() + 60s, out.slot(i));
  ASSERT_TRUE(gate.wait_asked(1));
  EXPECT_EQ(pool.running(world), 1u);
  gate.let_go();
  ASSERT_TRUE(out.wait_all());
  EXPECT_EQ(gate.times_asked("worlds.stuck"), 1u);
  for (std::uint16_t i = 0; i < 30; ++i) EXPECT_EQ(out.port(i), 7000 + i);
}

// Thirty world names that never resolve hold every world thread and fill the
// world queue; each other purpose still gets its own name at once, while the
// world lookups are all still waiting.
TEST(NameLookups, APurposeNeverWaitsBehindAnothersStuckNames) {
  GatedResolver gate;
  NameLookups pool({}, gate.resolver());
  Outcome worlds(30);
  for (std::size_t i = 0; i < 30; ++i)
    pool.submit(world, "w" + std::to_string(i) + ".stuck", 7171, Clock::now() + 60s,
                worlds.slot(i));
  const unsigned world_threads = NameLookupLimits{}.world_pings.threads;
  ASSERT_TRUE(gate.wait_asked(world_threads));
  for (auto purpose : {LookupPurpose::game_files, LookupPurpose::content_feed,
                       LookupPurpose::self_update, LookupPurpose::status_page}) {
    SCOPED_TRACE(static_cast<int>(purpose));
    auto found = pool.resolve(purpose, "cdn.test", 443, Clock::now() + 10s);
    ASSERT_TRUE(found.ok()) << testing::PrintToString(found.error());
    EXPECT_EQ(found->front().text(), "10.0.0.1");
  }
  EXPECT_EQ(worlds.answered(), 0u);
  EXPECT_EQ(pool.running(world), world_threads);
  gate.let_go();
  ASSERT_TRUE(worlds.wait_all());
}

// A lookup that outlives its caller marks its name stuck for that purpose:
// the next lookup of it fails at once and asks nobody, another purpose still
// asks. A late empty answer keeps it stuck.
TEST(NameLookups, AStuckNameFailsAtOnceWithoutAThread) {
  GatedResolver gate;
  gate.answer_late_with_nothing();
  NameLookups pool({}, gate.resolver());
  auto first = pool.resolve(world, "gone.stuck", 7171, Clock::now() + 50ms);
  ASSERT_EQ(first.error(), LookupFailure::timed_out);

  Outcome out(2);
  pool.submit(world, "gone.stuck", 7171, Clock::now() + 60s, out.slot(0));
  EXPECT_EQ(out.refusal(0), LookupFailure::name_stuck);
  Outcome game(1);
  pool.submit(LookupPurpose::game_files, "gone.stuck", 443, Clock::now() + 60s, game.slot(0));
  ASSERT_TRUE(gate.wait_asked(2));
  EXPECT_EQ(pool.running(), 2u);

  gate.let_go();
  ASSERT_TRUE(game.wait_all());
  EXPECT_EQ(game.refusal(0), LookupFailure::no_address);
  ASSERT_TRUE(test::wait_until_holds([&] { return pool.running() == 0; }));
  pool.submit(world, "gone.stuck", 7171, Clock::now() + 60s, out.slot(1));
  EXPECT_EQ(out.refusal(1), LookupFailure::name_stuck);
  EXPECT_EQ(gate.times_asked("gone.stuck"), 2u);
}

// Once its time is over a stuck name is tried again: a new caller joins the
// lookup still under way (no second thread), and an answer with addresses,
// however late, clears it.
TEST(NameLookups, AStuckNameIsTriedAgainAfterItsTime) {
  GatedResolver gate;
  NameLookupLimits limits;
  limits.retry_stuck_after = 0ms;  // over as soon as it is noted
  NameLookups pool(limits, gate.resolver());
  ASSERT_EQ(pool.resolve(world, "slow.stuck", 7171, Clock::now() + 50ms).error(),
            LookupFailure::timed_out);
  Outcome out(2);
  pool.submit(world, "slow.stuck", 7171, Clock::now() + 60s, out.slot(0));
  EXPECT_EQ(out.refusal(0), LookupFailure::name_stuck);                     // noted stuck
  pool.submit(world, "slow.stuck", 7172, Clock::now() + 60s, out.slot(1));  // tried again
  EXPECT_EQ(out.answered(), 1u);
  gate.let_go();
  ASSERT_TRUE(out.wait_all());
  EXPECT_EQ(out.port(1), 7172);
  EXPECT_EQ(gate.times_asked("slow.stuck"), 1u);
  EXPECT_TRUE(pool.resolve(world, "slow.stuck", 7171, Clock::now() + 60s).ok());
}

// An answer with addresses is given again for its time without asking the
// name server, on each caller's port; an answer with none is not kept, nor
// is any where the purpose keeps none.
TEST(NameLookups, AnAnswerIsGivenAgainForItsTime) {
  GatedResolver gate;
  auto limits = NameLookupLimits::each({.threads = 1, .queued = 4, .keep_answers = 1h});
  limits.world_pings.keep_answers = 0ms;
  NameLookups pool(limits, gate.resolver());
  const auto files = LookupPurpose::game_files;
  const auto far = Clock::now() + 30s;
  for (std::uint16_t port : {443, 8443}) {
    auto r = pool.resolve(files, "cdn.test", port, far);
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(ntohs(reinterpret_cast<const sockaddr_in*>(&r->front().storage)->sin_port), port);
  }
  EXPECT_EQ(gate.times_asked("cdn.test"), 1u);

  ASSERT_TRUE(pool.resolve(world, "cdn.test", 7171, far).ok());
  ASSERT_TRUE(pool.resolve(world, "cdn.test", 7171, far).ok());
  EXPECT_EQ(gate.times_asked("cdn.test"), 3u);

  gate.answer_late_with_nothing();
  gate.let_go();
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(pool.resolve(files, "gone.stuck", 443, far).error(), LookupFailure::no_address);
  EXPECT_EQ(gate.times_asked("gone.stuck"), 2u);
}

}  // namespace
}  // namespace vdm
