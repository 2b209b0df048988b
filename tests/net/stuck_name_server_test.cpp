// A name server that never answers, against the HTTP client's limits. Each
// test runs again in a child process in private network and mount namespaces
// (support/isolation.hpp), where the system resolver asks only a real UDP
// socket on 127.0.0.1:53 that reads every query and answers none, with glibc
// told to wait two tries of 30 s: a lookup left to it holds its thread a
// minute. Every request must still end within its own limit (+1 s), the
// lookup it leaves behind holding only a lookup thread of its purpose.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "net/http_client.hpp"
#include "net/name_lookup.hpp"
#include "support/cdn_fixture.hpp"
#include "support/isolated_test.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Enters the namespaces with the silent resolver; false when the system does
// not allow them (the test is then skipped).
struct StuckNameServer : ::testing::Test {
  void SetUp() override {
    if (!test::in_isolated_run()) return;
    if (auto refused = test::enter_network_with_silent_resolver(dir.path(), 30, 2))
      GTEST_SKIP() << "private network and mount namespaces are not allowed here: " << *refused;
    resolver.emplace();
    ASSERT_FALSE(resolver->error()) << *resolver->error();
    cdn.emplace();
    cdn->put("/doc", "landed");
  }
  std::string port() const { return std::to_string(cdn->port()); }

  test::TempDir dir;
  std::optional<test::SilentResolver> resolver;
  std::optional<test::CdnFixture> cdn;
  test::ScopedEnv clear[8] = {{"http_proxy", nullptr},  {"HTTP_PROXY", nullptr},
                              {"https_proxy", nullptr}, {"HTTPS_PROXY", nullptr},
                              {"all_proxy", nullptr},   {"ALL_PROXY", nullptr},
                              {"no_proxy", nullptr},    {"NO_PROXY", nullptr}};
};

// Each limit a request can have, and each name a request can need: the
// address's own, a proxy's, a redirect's.
TEST_F(StuckNameServer, EveryRequestEndsWithinItsOwnLimit) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  cdn->handle("/moved", [this](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "http://moved.veldmoor.test:" + port() + "/doc");
  });
  struct Case {
    const char* what;
    std::string url;
    std::optional<std::chrono::milliseconds> exchange;  // the whole-exchange limit
    std::chrono::milliseconds connect;
    const char* proxy;  // http_proxy, or none
  } cases[] = {
      {"the whole-exchange limit", "http://feed.veldmoor.test:" + port() + "/doc", 1500ms, 15000ms,
       nullptr},
      {"the connect limit alone", "http://objects.veldmoor.test:" + port() + "/doc", std::nullopt,
       1500ms, nullptr},
      {"a proxy's name", "http://127.0.0.1:" + port() + "/doc", 1500ms, 15000ms,
       "http://proxy.veldmoor.test:3128"},
      {"a redirect's name", "http://127.0.0.1:" + port() + "/moved", 1500ms, 15000ms, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScopedEnv proxy("http_proxy", c.proxy);
    auto lookups = std::make_shared<NameLookups>();
    HttpClientOptions o;
    o.connect_timeout = c.connect;
    o.lookups = lookups;
    auto http = HttpClient::create(o).value();
    HttpRequest req{c.url};
    req.timeout = c.exchange;

    const auto started = Clock::now();
    auto r = http->get(req);
    const auto took = Clock::now() - started;

    const auto limit = c.exchange ? std::min(*c.exchange, c.connect) : c.connect;
    EXPECT_LE(took, limit + 1s);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::timed_out) << r.error().text;
    // The name server has the query and the lookup still waits on it, on a
    // lookup thread: the thread that made the request is free again.
    EXPECT_TRUE(resolver->wait_for_query(0ms));
    EXPECT_EQ(lookups->running(), 1u);
  }
  EXPECT_EQ(cdn->requests("/doc"), 0u);
}

// With every lookup thread held by a lookup its caller gave up on, a request
// fails at once (as a transport failure, which the launcher shows as
// offline), long before its own limit, though there is room to wait; an
// address written out needs no lookup and still goes out.
TEST_F(StuckNameServer, AFullLookupPoolFailsAtOnce) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  auto lookups = std::make_shared<NameLookups>(NameLookupLimits::each({.threads = 1, .queued = 4}));
  HttpClientOptions o;
  o.lookups = lookups;
  auto http = HttpClient::create(o).value();

  HttpRequest first{"http://first.veldmoor.test:" + port() + "/doc"};
  first.timeout = 1000ms;
  auto held = http->get(first);
  ASSERT_FALSE(held.ok());
  ASSERT_EQ(lookups->running(), 1u);  // the one thread stays with the name server

  HttpRequest second{"http://second.veldmoor.test:" + port() + "/doc"};
  second.timeout = 30s;
  const auto started = Clock::now();
  auto refused = http->get(second);
  EXPECT_LT(Clock::now() - started, 1s);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::transport);
  EXPECT_NE(refused.error().text.find("too many lookups under way"), std::string::npos)
      << refused.error().text;

  auto direct = http->get(HttpRequest{cdn->base() + "/doc"});
  ASSERT_TRUE(direct.ok()) << direct.error().text;
  EXPECT_EQ(direct->body, "landed");
}

// Thirty world names behind the silent name server hold the world pings'
// lookup threads; a request of every other purpose, to a name the hosts file
// knows, goes out at once while each world lookup is still waiting.
TEST_F(StuckNameServer, StuckWorldNamesLeaveTheOtherPurposesAlone) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  auto lookups = std::make_shared<NameLookups>();
  auto answered = std::make_shared<std::atomic<int>>(0);  // outlives the test: answers come late
  for (int i = 0; i < 30; ++i)
    lookups->submit(LookupPurpose::world_pings, "w" + std::to_string(i) + ".veldmoor.test", 7171,
                    Clock::now() + 60s, [answered](LookupResult) { ++*answered; });
  const unsigned world_threads = NameLookupLimits{}.world_pings.threads;
  ASSERT_TRUE(resolver->wait_for_query(30000ms));
  ASSERT_TRUE(test::wait_until_holds(
      [&] { return lookups->running(LookupPurpose::world_pings) >= world_threads; }));

  HttpClientOptions o;
  o.lookups = lookups;
  auto http = HttpClient::create(o).value();
  for (auto purpose : {LookupPurpose::game_files, LookupPurpose::content_feed,
                       LookupPurpose::self_update, LookupPurpose::status_page}) {
    SCOPED_TRACE(static_cast<int>(purpose));
    HttpRequest req{"http://localhost:" + port() + "/doc"};
    req.lookup_for = purpose;
    auto r = http->get(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, "landed");
  }
  EXPECT_EQ(*answered, 0) << "the world lookups are still waiting";
  EXPECT_EQ(lookups->running(LookupPurpose::world_pings), world_threads);
}

// A request whose name outlived it leaves the name stuck: the next request
// of the same purpose fails at once, without a lookup, as offline.
TEST_F(StuckNameServer, AStuckNameFailsTheNextRequestAtOnce) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  auto lookups = std::make_shared<NameLookups>();
  HttpClientOptions o;
  o.lookups = lookups;
  auto http = HttpClient::create(o).value();
  HttpRequest req{"http://feed.veldmoor.test:" + port() + "/doc"};
  req.lookup_for = LookupPurpose::content_feed;
  req.timeout = 1000ms;

  auto first = http->get(req);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().kind, HttpErrorKind::timed_out) << first.error().text;
  req.timeout = 30s;
  auto next = http->get(req);
  ASSERT_FALSE(next.ok());
  EXPECT_EQ(next.error().kind, HttpErrorKind::transport);
  EXPECT_NE(next.error().text.find("its name server is not answering"), std::string::npos)
      << next.error().text;
  EXPECT_EQ(lookups->running(), 1u);  // the first lookup, still with the name server
}

}  // namespace
}  // namespace vdm
