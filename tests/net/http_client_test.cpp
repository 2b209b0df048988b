/*
 * Exercises HttpClient against a local test::CdnFixture, which serves stored bodies, custom
 * handlers and injected faults, and logs every request it receives. Each test builds a client with
 * make(), aims requests at the fixture with at(), and checks the returned head, body or error kind
 * and text. It then reads the fixture's request log, hit counts, connection count and bytes sent
 * to see what actually went over the wire. Topics run from headers, status phrases, redirects and
 * credential scoping, through the rate floor, cancellation, timeouts, decoding, streaming and
 * connection reuse, to the fixture's own faults and the release layout the store publishes.
 */
#include <gtest/gtest.h>

#include <brotli/decode.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "net/http_client.hpp"
#include "support/cdn_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/content.hpp"
#include "support/test_env.hpp"
#include "vdm/config.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using vdm::test::pattern;

// Each test gets a fresh CdnFixture member, so registered paths, faults and logs never carry over
// from one test to the next.
class HttpClientTest : public ::testing::Test {
 protected:
  // A creation failure is a non-fatal expectation and yields nullptr, so a test calling through
  // the result crashes instead of passing quietly; the options default to HttpClientOptions{}.
  std::shared_ptr<HttpClient> make(HttpClientOptions o = {}) {
    auto c = HttpClient::create(std::move(o));
    EXPECT_TRUE(c.ok()) << c.error();
    return c.ok() ? *c : nullptr;
  }
  // The path carries its leading slash and any query, e.g. "/doc?t=1", and is appended to the
  // fixture's base URL.
  HttpRequest at(const std::string& path) { return HttpRequest{cdn.base() + path}; }

  test::CdnFixture cdn;
};

TEST_F(HttpClientTest, BuiltClientHasTheLaunchersSettings) {
  // build_http_client is the launcher's own factory, unlike make(), which uses default options;
  // the checks below pin its exact settings.
  auto c = build_http_client();
  ASSERT_TRUE(c.ok()) << c.error();
  const HttpClientOptions& o = (*c)->options();
  // The product word, "Launcher/" and the running version.
  EXPECT_EQ(o.user_agent, std::string(config::kProductName) + "Launcher/" + config::kVersion);
  EXPECT_EQ(o.connect_timeout, 15s);
  EXPECT_EQ(o.read_timeout, 40s);
  EXPECT_EQ(o.idle_keep, 90s);
  EXPECT_EQ(o.tcp_keepalive, 15s);
  EXPECT_EQ(o.accept, "*/*");
  // Each call builds a client of its own.
  auto other = build_http_client();
  ASSERT_TRUE(other.ok());
  // Comparing the raw pointers shows two distinct objects, not one shared instance.
  EXPECT_NE(c->get(), other->get());
}

TEST_F(HttpClientTest, SendsItsHeadersAndTheRequestsOwn) {
  const std::string body = pattern(1000);
  cdn.put("/doc", body);
  auto client = make();

  auto plain = client->get(at("/doc?t=1"));
  ASSERT_TRUE(plain.ok()) << plain.error().text;
  EXPECT_EQ(plain->head.status, 200);
  EXPECT_EQ(plain->body, body);

  HttpRequest req = at("/doc");
  req.range_from = 400;
  req.headers.emplace_back("X-Extra", "yes");
  // with_no_cache yields a request the server sees with Cache-Control: no-cache; range_from 400 on
  // the 1000-byte body becomes "bytes=400-" and the answer covers bytes 400 through 999.
  auto ranged = client->get(with_no_cache(req));
  ASSERT_TRUE(ranged.ok()) << ranged.error().text;
  EXPECT_EQ(ranged->head.status, 206);
  EXPECT_EQ(ranged->head.reason, "Partial Content");
  EXPECT_EQ(ranged->head.header("Content-Range"), "bytes 400-999/1000");
  EXPECT_EQ(ranged->body, body.substr(400));

  // Log entries come in request order, so index 0 is the plain get and index 1 the ranged one;
  // header names are looked up in lower case.
  auto log = cdn.log("/doc");
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[0].param("t"), "1");
  for (const auto& r : log) {
    // make() passes default options, yet the agent sent equals config::kUserAgent, so the defaults
    // carry that value.
    EXPECT_EQ(r.header("user-agent"), config::kUserAgent);
    EXPECT_EQ(r.header("accept"), "*/*");
    EXPECT_EQ(r.header("accept-encoding"), "gzip,br");
  }
  // A header the request never had shows as an empty optional in the log.
  EXPECT_FALSE(log[0].header("cache-control"));
  EXPECT_FALSE(log[0].header("range"));
  EXPECT_EQ(log[1].header("cache-control"), "no-cache");
  EXPECT_EQ(log[1].header("range"), "bytes=400-");
  EXPECT_EQ(log[1].header("x-extra"), "yes");
}

TEST_F(HttpClientTest, ErrorStatusesAreResponsesWithTheirStandardPhrase) {
  // The status fault makes the fixture answer 500; a path never registered answers 404.
  cdn.fault("/broken", {.status = 500});
  cdn.put("/small", "0123456789");
  auto client = make();

  auto missing = client->get(at("/nothing-here"));
  // HTTP error statuses do not fail the call: ok() holds and the status sits in the head.
  ASSERT_TRUE(missing.ok()) << missing.error().text;
  EXPECT_EQ(missing->head.status, 404);
  EXPECT_EQ(missing->head.reason, "Not Found");

  auto broken = client->get(at("/broken"));
  ASSERT_TRUE(broken.ok());
  EXPECT_EQ(broken->head.status, 500);
  EXPECT_EQ(broken->head.reason, "Internal Server Error");

  HttpRequest past_end = at("/small");
  // The body spans offsets 0 to 9, so starting at 10 asks for nothing and the fixture answers 416.
  past_end.range_from = 10;
  auto unsatisfiable = client->get(past_end);
  ASSERT_TRUE(unsatisfiable.ok());
  EXPECT_EQ(unsatisfiable->head.status, 416);
  EXPECT_EQ(unsatisfiable->head.reason, "Range Not Satisfiable");

  EXPECT_EQ(reason_phrase(200), "OK");
  EXPECT_EQ(reason_phrase(204), "No Content");
  EXPECT_EQ(reason_phrase(503), "Service Unavailable");
  // 299 has no standard phrase, and reason_phrase gives an empty string for it.
  EXPECT_EQ(reason_phrase(299), "");
}

TEST_F(HttpClientTest, FollowsRedirectsAndReportsTheFinalHead) {
  cdn.put("/final", "landed");
  cdn.handle("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/final");
    res.set_header("X-Hop", "first");
  });
  cdn.handle("/to-file", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "file:///etc/passwd");
  });
  auto client = make();
  auto r = client->get(at("/moved"));
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->head.status, 200);
  EXPECT_EQ(r->body, "landed");
  // After a redirect the head is the final response's, so a header only the 302 carried is gone.
  EXPECT_FALSE(r->head.header("x-hop"));
  // Only the web's schemes are followed.
  EXPECT_FALSE(client->get(at("/to-file")).ok());
  // Ten hops at most: the request and ten redirects followed.
  cdn.handle("/loop", [](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/loop");
  });
  auto loop = client->get(at("/loop"));
  ASSERT_FALSE(loop.ok());
  EXPECT_EQ(loop.error().text, "Maximum (10) redirects followed");
  // Eleven hits on /loop: the first request plus ten followed hops, after which the client stops
  // instead of following the next Location.
  EXPECT_EQ(cdn.requests("/loop"), 11u);
}

// Like libcurl, the caller's Authorization and Cookie go only to the scheme,
// host name and port they were given for; other headers go everywhere.
TEST_F(HttpClientTest, CredentialsStayWithTheirHost) {
  // A second fixture on its own port stands in as another origin.
  test::CdnFixture other;
  other.put("/doc", "there");
  cdn.put("/doc", "here");
  const std::string other_port = std::to_string(other.port());
  const std::string own_port = std::to_string(cdn.port());
  // Registers a 302 handler on the main fixture; location is captured by value because the handler
  // is called long after this lambda returns.
  auto redirect = [this](const std::string& path, std::string location) {
    cdn.handle(path, [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
  };
  redirect("/to-name", "http://localhost:" + other_port + "/doc");
  redirect("/to-port", "http://127.0.0.1:" + other_port + "/doc");
  redirect("/to-self", "/doc");
  // The upper-case scheme with the same address and port still counts as the same origin, so the
  // scheme comparison ignores case.
  redirect("/to-self-cased", "HTTP://127.0.0.1:" + own_port + "/doc");
  redirect("/same-port-by-name", "http://localhost:" + own_port + "/to-self");
  auto client = make();
  struct Case {
    const char* path;
    test::CdnFixture* lands;
    bool credentials;
  };
  // lands names the fixture whose log must show exactly one /doc request.
  const Case cases[] = {
      {"/to-name", &other, false},      {"/to-port", &other, false},
      {"/to-self", &cdn, true},         {"/to-self-cased", &cdn, true},
      {"/same-port-by-name", &cdn, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Both logs are cleared each round, because several cases end on the same /doc.
    cdn.clear_log();
    other.clear_log();
    HttpRequest req = at(c.path);
    req.headers = {{"Authorization", "Bearer secret"}, {"Cookie", "session=1"}, {"X-Kept", "yes"}};
    auto r = client->get(req);
    ASSERT_TRUE(r.ok()) << r.error().text;
    auto seen = c.lands->log("/doc");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header("authorization").has_value(), c.credentials);
    EXPECT_EQ(seen[0].header("cookie").has_value(), c.credentials);
    // Headers other than Authorization and Cookie survive every hop.
    EXPECT_EQ(seen[0].header("x-kept"), "yes");
    // The first hop always has them.
    auto first = cdn.log(c.path);
    ASSERT_EQ(first.size(), 1u);
    EXPECT_EQ(first[0].header("authorization"), "Bearer secret");
  }
}

// A body trickled below the floor rate ends as a transport failure; the read
// timeout, restarted by every byte, never would.
TEST_F(HttpClientTest, ATransferBelowTheFloorRateFails) {
  // One byte every 50 ms is about 20 bytes per second, far under the 1024 byte/s floor, yet never
  // silent for anywhere near the 30 s read timeout.
  cdn.handle("/trickle", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(200, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(50ms);  // the server's pace
                               return sink.write("t", 1);
                             });
  });
  // LowSpeedLimit{1024, 1s}: fewer than 1024 bytes in any 1 s window ends the transfer, as the
  // expected text spells out.
  auto client = make({.read_timeout = 30s, .min_rate = LowSpeedLimit{1024, 1s}});
  std::uint64_t got = 0;
  auto r = client->get_streamed(
      at("/trickle"), [](const HttpHead&) { return true; },
      [&](std::string_view piece) {
        got += piece.size();
        return true;
      });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::transport) << r.error().text;
  EXPECT_EQ(r.error().text,
            "Operation too slow. Less than 1024 bytes/sec transferred the last 1 seconds");
  // At about 20 bytes a second, 200 bytes take about 10 s, so staying under that bounds how long
  // the transfer ran.
  EXPECT_LT(got, 200u);
}

// A cancel ends the transfer while the server sends nothing at all: waiting
// for the head, or in the middle of the body.
TEST_F(HttpClientTest, ACancelEndsATransferThatReceivesNothing) {
  // Shared with the server's threads, which outlive this body until the
  // fixture stops.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool asked = false, released = false;
    // Marks the request as arrived and wakes the canceller, then blocks this server thread until
    // released.
    void hold() {
      std::unique_lock lock(mu);
      asked = true;
      cv.notify_all();
      cv.wait(lock, [&] { return released; });
    }
  };
  // Held through shared_ptr so the handlers' copies keep the gate alive after the test body
  // returns.
  auto gate = std::make_shared<Gate>();
  // On scope exit, a failed ASSERT included, releases every held server thread so the fixture can
  // stop.
  struct Release {
    std::shared_ptr<Gate> g;
    ~Release() {
      std::lock_guard lock(g->mu);
      g->released = true;
      g->cv.notify_all();
    }
  } on_exit{gate};
  cdn.handle("/silent-head", [gate](const httplib::Request&, httplib::Response& res) {
    // Holds before any content is set, so not even the head goes out until release.
    gate->hold();
    res.set_content("late", "text/plain");
  });
  cdn.handle("/silent-body", [gate](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(1000, "application/octet-stream",
                             [gate](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                               // Offset 0 is written first, so the head and one body byte reach
                               // the client before the server stalls mid-body.
                               if (offset > 0) gate->hold();
                               return sink.write("b", 1);
                             });
  });
  auto client = make({.read_timeout = 30s});
  for (const char* path : {"/silent-head", "/silent-body"}) {
    SCOPED_TRACE(path);
    {
      // asked is reset under the lock each round so the canceller waits for this round's hold, not
      // the last one's.
      std::lock_guard lock(gate->mu);
      gate->asked = false;
    }
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    // Sets the flag only once the server is inside hold(); from then on no byte arrives, so the
    // client has to notice the flag without any incoming data.
    std::thread canceller([&] {
      std::unique_lock lock(gate->mu);
      gate->cv.wait(lock, [&] { return gate->asked; });
      cancel->store(true);
    });
    HttpRequest req = at(path);
    req.cancel = cancel;
    auto r = client->get_streamed(
        req, [](const HttpHead&) { return true; }, [](std::string_view) { return true; });
    // Joined before any ASSERT can return, since destroying a joinable std::thread calls
    // std::terminate.
    canceller.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::stopped) << r.error().text;
    EXPECT_EQ(r.error().text, "transfer cancelled");
  }
}

TEST_F(HttpClientTest, RefusedConnectionGivesCurlsText) {
  // ClosedPort supplies a port with no listener; 0 means none was found.
  test::ClosedPort closed;
  ASSERT_NE(closed.port(), 0);
  const int port = closed.port();
  auto client = make();
  auto r = client->get(HttpRequest{"http://127.0.0.1:" + std::to_string(port) + "/x"});
  ASSERT_FALSE(r.ok());
  // Searched as a substring, since the text may carry more than this part.
  EXPECT_NE(r.error().text.find("Failed to connect to 127.0.0.1 port " + std::to_string(port)),
            std::string::npos)
      << r.error().text;
  EXPECT_EQ(r.error().kind, HttpErrorKind::transport);
}

TEST_F(HttpClientTest, OverallTimeoutEndsASlowExchange) {
  cdn.put("/slow", "late");
  // The fixture waits 3 s before answering, while req.timeout bounds the whole exchange at 200 ms.
  cdn.fault("/slow", {.delay = 3s});
  auto client = make();
  HttpRequest req = at("/slow");
  req.timeout = 200ms;
  auto r = client->get(req);
  ASSERT_FALSE(r.ok());
  // The server answers only after 3 s: a timed-out error is the limit's.
  EXPECT_EQ(r.error().kind, HttpErrorKind::timed_out) << r.error().text;
}

TEST_F(HttpClientTest, ReadTimeoutCountsEachWaitNotTheWholeExchange) {
  const std::string body = pattern(256 * 1024);
  cdn.put("/stalls", body);
  // /stalls sends 64 KiB, then goes quiet for 5 s; /silent-head waits 5 s before any byte. Both
  // outlast the 2 s read timeout.
  cdn.fault("/stalls", {.stall = 5s, .stall_after = 64 * 1024});
  cdn.put("/silent-head", "x");
  cdn.fault("/silent-head", {.delay = 5s});
  // 40 pieces 100 ms apart: twice the read timeout in all, but never silent
  // for long (a loaded machine can hold a thread back for a second).
  cdn.handle("/steady", [](const httplib::Request&, httplib::Response& res) {
    res.set_content_provider(40 * 1024, "application/octet-stream",
                             [](std::size_t, std::size_t, httplib::DataSink& sink) {
                               std::this_thread::sleep_for(100ms);
                               std::string piece(1024, 'a');
                               return sink.write(piece.data(), piece.size());
                             });
  });
  // Long enough that a slow build's (a sanitizer's) first exchange fits.
  auto client = make({.read_timeout = 2s});
  // A first exchange opens the connection, so the waits below are only the server's.
  auto warm = client->get(at("/warm-up"));
  ASSERT_TRUE(warm.ok()) << warm.error().text;

  for (const char* path : {"/stalls", "/silent-head"}) {
    SCOPED_TRACE(path);
    std::uint64_t got = 0;
    const auto t0 = Clock::now();
    auto r = client->get_streamed(
        at(path), [](const HttpHead&) { return true; },
        [&](std::string_view piece) {
          got += piece.size();
          return true;
        });
    const auto took = Clock::now() - t0;
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::timed_out) << r.error().text;
    // Each path stays silent for 5 s: ending with timed_out, after a full
    // wait, is the read timeout's doing.
    EXPECT_GE(took, 1950ms);
    if (std::string_view(path) == "/stalls") {
      // Exactly the bytes sent before the stall reached the callback.
      EXPECT_EQ(got, 64u * 1024);
    }
  }

  // 40 pieces at 100 ms each take about 4 s in all, twice the read timeout, yet succeed because no
  // single gap is long.
  auto steady = client->get(at("/steady"));
  ASSERT_TRUE(steady.ok()) << steady.error().text;
  EXPECT_EQ(steady->body, std::string(40 * 1024, 'a'));
}

TEST_F(HttpClientTest, DecodesGzipAndBrotliOnlyWhenAsked) {
  const std::string text = "hello gzip world, hello gzip world";
  // The explicit length of 41 keeps embedded zero bytes that a C string would stop at.
  const std::string gz(
      "\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03\xcb\x48\xcd\xc9\xc9\x57\x48\xaf\xca\x2c\x50\x28\xcf"
      "\x2f\xca"
      "\x49\xd1\x51\xc8\x40\x13\x01\x00\xa0\x7d\xcc\x30\x22\x00\x00\x00",
      41);
  auto br = tooling::brotli_compress(text);
  ASSERT_TRUE(br.ok());
  cdn.put("/gz", gz);
  // The fault labels the stored bytes with this Content-Encoding without changing them.
  cdn.fault("/gz", {.content_encoding = "gzip"});
  cdn.put("/br", *br);
  cdn.fault("/br", {.content_encoding = "br"});
  auto client = make();

  // Each pair is a path and the exact bytes stored there.
  for (const auto& [path, sent] : {std::pair{"/gz", gz}, std::pair{"/br", *br}}) {
    SCOPED_TRACE(path);
    auto decoded = client->get(at(path));
    ASSERT_TRUE(decoded.ok()) << decoded.error().text;
    EXPECT_EQ(decoded->body, text);

    HttpRequest raw_req = at(path);
    // With decoding off, the body comes back exactly as sent and no Accept-Encoding goes out, as
    // log[1] shows.
    raw_req.decode_content = false;
    auto raw = client->get(raw_req);
    ASSERT_TRUE(raw.ok()) << raw.error().text;
    EXPECT_EQ(raw->body, sent);
    auto log = cdn.log(path);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0].header("accept-encoding"), "gzip,br");
    EXPECT_FALSE(log[1].header("accept-encoding"));
  }
}

TEST_F(HttpClientTest, StreamingGivesTheHeadOnceAndStopsOnRequest) {
  // A 1 MiB body, large enough to arrive in several pieces.
  const std::string body = pattern(1 << 20);
  cdn.put("/big", body);
  auto client = make();

  int heads = 0;
  std::string got;
  auto whole = client->get_streamed(
      at("/big"),
      [&](const HttpHead& h) {
        ++heads;
        // The head callback runs before any data, so nothing has been collected yet.
        EXPECT_TRUE(got.empty());
        EXPECT_EQ(h.status, 200);
        EXPECT_EQ(h.header("content-length"), std::to_string(body.size()));
        return true;
      },
      [&](std::string_view piece) {
        got.append(piece);
        return true;
      });
  ASSERT_TRUE(whole.ok()) << whole.error().text;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, body);
  // On success get_streamed's value is the head itself.
  EXPECT_EQ(whole->status, 200);

  std::size_t pieces = 0;
  auto stopped = client->get_streamed(
      at("/big"), [](const HttpHead&) { return true; },
      [&](std::string_view) { return ++pieces < 2; });
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().kind, HttpErrorKind::stopped);
  EXPECT_EQ(pieces, 2u);

  bool data_seen = false;
  auto refused = client->get_streamed(
      at("/big"), [](const HttpHead&) { return false; },
      [&](std::string_view) { return data_seen = true; });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, HttpErrorKind::stopped);
  EXPECT_FALSE(data_seen);

  // The client stays usable after stopped transfers.
  auto again = client->get(at("/big"));
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->body, body);
}

TEST_F(HttpClientTest, ReusesOneConnectionForSequentialRequests) {
  cdn.put("/a", pattern(5000, 2));
  auto client = make();
  // Five sequential gets on one client against a single fixture connection show keep-alive reuse.
  for (int i = 0; i < 5; ++i) {
    auto r = client->get(at("/a"));
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body.size(), 5000u);
  }
  EXPECT_EQ(cdn.requests("/a"), 5u);
  EXPECT_EQ(cdn.connections(), 1u);
}

TEST_F(HttpClientTest, ServesEightThreadsAtOnce) {
  constexpr int kThreads = 8, kEach = 15;
  // Each path's body differs in length and pattern seed, so a response handed to the wrong thread
  // fails the comparison.
  for (int i = 0; i < kThreads; ++i) cdn.put("/t" + std::to_string(i), pattern(100000 + i, i + 7));
  auto client = make();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i)
    threads.emplace_back([&, i] {
      const std::string want = pattern(100000 + i, i + 7);
      for (int k = 0; k < kEach; ++k) {
        auto r = client->get(at("/t" + std::to_string(i)));
        // good counts only correct responses, so any failure, wrong status or mixed-up body lowers
        // the total below 120.
        if (r.ok() && r->head.status == 200 && r->body == want) ++good;
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), kThreads * kEach);
  // At most one connection per thread: 120 requests share a pool rather than each opening its own.
  EXPECT_LE(cdn.connections(), static_cast<std::size_t>(kThreads));
}

// What the engine's download tests lean on: a cut leaves a transport error
// after exactly the bytes the server wrote; an ignored range answers 200.
TEST_F(HttpClientTest, FixtureCutsAndIgnoresRangesAsTold) {
  const std::string body = pattern(300 * 1024);
  cdn.put("/obj", body);
  // times = 1 cuts only the first response, after 100 KiB; later requests are served whole.
  cdn.fault("/obj", {.cut_after = 100 * 1024, .times = 1});
  auto client = make();

  std::string got;
  auto cut = client->get_streamed(
      at("/obj"), [](const HttpHead&) { return true; },
      [&](std::string_view p) {
        got.append(p);
        return true;
      });
  ASSERT_FALSE(cut.ok());
  EXPECT_EQ(cut.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(got, body.substr(0, 100 * 1024));
  // The server's count equals what the callback received, so no written byte was lost before the
  // cut surfaced.
  EXPECT_EQ(cdn.bytes_sent("/obj"), 100u * 1024);

  HttpRequest resume = at("/obj");
  // Resumes at 102400, the bytes already held; the 206 body completes the object.
  resume.range_from = got.size();
  auto rest = client->get(resume);
  ASSERT_TRUE(rest.ok()) << rest.error().text;
  EXPECT_EQ(rest->head.status, 206);
  EXPECT_EQ(got + rest->body, body);

  // This fault replaces the earlier one; the range is ignored and a full 200 comes back, which a
  // resuming caller must tell apart by status.
  cdn.fault("/obj", {.ignore_range = true});
  auto whole = client->get(resume);
  ASSERT_TRUE(whole.ok());
  EXPECT_EQ(whole->head.status, 200);
  EXPECT_EQ(whole->body, body);
}

// The store as the engine reads it: version file, manifest, objects by hash,
// Brotli ones decoding to the file they stand for.
TEST_F(HttpClientTest, PublishedReleaseIsServedAsTheStoreLaysItOut) {
  const std::string big = pattern(200000, 3);
  // As the checks below show, the flag on data/big.bin makes it stored as Brotli and the one on
  // cfg.ini sets keep in its manifest entry.
  auto rel = tooling::build_release(
      {{"bin/game", "#!/bin/sh\n"}, {"data/big.bin", big, true}, {"cfg.ini", "a=1", false, true}},
      {.version = "2.5.0", .exe = "bin/game", .args = {"--x"}});
  ASSERT_TRUE(rel.ok()) << rel.error();
  cdn.publish(*rel);
  auto client = make();

  // latest.json names the manifest by a path under /client/.
  auto latest = client->get(at("/client/latest.json?t=5"));
  ASSERT_TRUE(latest.ok());
  ASSERT_EQ(latest->head.status, 200);
  const auto name = nlohmann::json::parse(latest->body).at("manifest").get<std::string>();
  EXPECT_EQ(name, "manifests/2.5.0.json");
  auto manifest_doc = client->get(at("/client/" + name));
  ASSERT_TRUE(manifest_doc.ok());
  const auto manifest = nlohmann::json::parse(manifest_doc->body);
  EXPECT_EQ(manifest["version"], "2.5.0");
  EXPECT_EQ(manifest["exe"], "bin/game");
  EXPECT_EQ(manifest["args"], nlohmann::json::array({"--x"}));
  ASSERT_EQ(manifest["files"].size(), 3u);

  for (const auto& f : manifest["files"]) {
    SCOPED_TRACE(f.dump());
    // h is the content hash and p the file path; c is the stored object's size, s the decoded size
    // and z the encoding.
    const std::string h = f["h"], p = f["p"];
    const bool br = f.contains("z") && f["z"] == "br";
    EXPECT_EQ(br, p == "data/big.bin");
    EXPECT_EQ(f.value("keep", false), p == "cfg.ini");
    // Objects sit under objects/, in a folder named by the first two hex digits of the hash, plus
    // .br when Brotli-stored; e.g. hash "ab12…" gives objects/ab/ab12….br.
    auto obj = client->get(at("/client/objects/" + h.substr(0, 2) + "/" + h + (br ? ".br" : "")));
    ASSERT_TRUE(obj.ok());
    ASSERT_EQ(obj->head.status, 200);
    EXPECT_EQ(obj->body.size(), f["c"].get<std::size_t>());
    std::string content = obj->body;
    if (br) {
      // The output buffer is sized to s up front because BrotliDecoderDecompress writes into
      // caller memory, with out_len passed in as its capacity and set to the length written.
      content.assign(f["s"].get<std::size_t>(), '\0');
      std::size_t out_len = content.size();
      ASSERT_EQ(BrotliDecoderDecompress(obj->body.size(),
                                        reinterpret_cast<const uint8_t*>(obj->body.data()),
                                        &out_len, reinterpret_cast<uint8_t*>(content.data())),
                BROTLI_DECODER_RESULT_SUCCESS);
    }
    EXPECT_EQ(content.size(), f["s"].get<std::size_t>());
    // The hash covers the decoded content, not the stored bytes.
    EXPECT_EQ(tooling::sha256_hex(content), h);
    EXPECT_EQ(content, rel->contents.at(p));
  }

  test::TempDir dir;
  // write_cdn_tree lays out the same files on disk, with object_path mapping an object name to its
  // place.
  ASSERT_TRUE(tooling::write_cdn_tree(*rel, dir.path()).ok());
  EXPECT_EQ(test::read_file(dir / "client/latest.json"), rel->latest_text);
  EXPECT_EQ(test::read_file(dir / ("client/" + name)), rel->manifest_text);
  for (const auto& [obj_name, bytes] : rel->objects)
    EXPECT_EQ(test::read_file(dir / ("client/" + tooling::object_path(obj_name))), bytes);
  // A manifest name that climbs out with ".." makes the write fail.
  rel->manifest_name = "../escape.json";
  EXPECT_FALSE(tooling::write_cdn_tree(*rel, dir.path()).ok());
}

}  // namespace
}  // namespace vdm
