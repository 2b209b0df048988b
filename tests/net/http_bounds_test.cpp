// What the HTTP client lets a server do and no more: decoded bodies under
// their cap, the deadline inside the transfer, callbacks that throw, redirects
// off https, and the proxy variables in either case.
#include <gtest/gtest.h>

// Faults are written with designated initializers; GCC 12 warns about the
// members they leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <new>

#include "net/http_client.hpp"
#include "net/http_policy.hpp"
#include "support/bombs.hpp"
#include "support/cdn_fixture.hpp"
#include "support/services_support.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using namespace std::chrono_literals;

struct BoundsTest : ::testing::Test {
  // Made once: the Brotli bomb takes a pass over its whole decoded size.
  void SetUp() override {
    static const std::string gz = test::gzip_bomb("[", test::kGiB, "]");
    static const std::string br = test::brotli_bomb("[", test::kGiB, "]");
    cdn.put("/gz", gz);
    cdn.fault("/gz", {.content_encoding = "gzip"});
    cdn.put("/br", br);
    cdn.fault("/br", {.content_encoding = "br"});
  }
  std::shared_ptr<HttpClient> make(HttpClientOptions o = {}) {
    return HttpClient::create(std::move(o)).value();
  }
  HttpRequest at(const std::string& path) { return HttpRequest{cdn.base() + path}; }

  test::CdnFixture cdn;
};

TEST_F(BoundsTest, DecodedBodiesStopAtTheirCap) {
  auto client = make();
  for (const char* path : {"/gz", "/br"}) {
    SCOPED_TRACE(path);
    HttpRequest req = at(path);
    req.max_body = 64 * 1024;
    auto r = client->get(req);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::too_large) << r.error().text;
    EXPECT_EQ(r.error().text, "the body is larger than 65536 bytes");
  }
  // A body of exactly the cap is whole.
  cdn.put("/exact", std::string(1000, 'x'));
  HttpRequest req = at("/exact");
  req.max_body = 1000;
  auto exact = client->get(req);
  ASSERT_TRUE(exact.ok()) << exact.error().text;
  EXPECT_EQ(exact->body.size(), 1000u);
  req.max_body = 999;
  EXPECT_EQ(client->get(req).error().kind, HttpErrorKind::too_large);
}

TEST_F(BoundsTest, TheDeadlineHoldsWhileABodyDecodes) {
  // No cap: only the deadline ends a GiB that arrives in one read.
  auto client = make();
  for (const char* path : {"/gz", "/br"}) {
    SCOPED_TRACE(path);
    HttpRequest req = at(path);
    req.timeout = 100ms;
    auto r = client->get_streamed(
        req, [](const HttpHead&) { return true; }, [](std::string_view) { return true; });
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, HttpErrorKind::timed_out) << r.error().text;
  }
}

TEST_F(BoundsTest, ACallbackThatThrowsEndsTheExchangeAsAValue) {
  cdn.put("/doc", std::string(4096, 'd'));
  auto client = make();
  auto on_data = [](std::string_view) -> bool { throw std::bad_alloc(); };
  auto on_head = [](const HttpHead&) -> bool { throw std::runtime_error("head refused"); };
  auto r = client->get_streamed(
      at("/doc"), [](const HttpHead&) { return true; }, on_data);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, HttpErrorKind::transport);
  EXPECT_EQ(r.error().text, std::bad_alloc().what());
  auto h = client->get_streamed(at("/doc"), on_head, [](std::string_view) { return true; });
  ASSERT_FALSE(h.ok());
  EXPECT_EQ(h.error().text, "head refused");
  // The client goes on serving.
  EXPECT_TRUE(client->get(at("/doc")).ok());
}

TEST_F(BoundsTest, RedirectsNeverLeaveHttps) {
  test::TlsFront tls(cdn.port());
  cdn.put("/doc", "landed");
  auto redirect = [this](const std::string& path, std::string location) {
    cdn.handle(path, [location](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", location);
    });
  };
  redirect("/to-http", cdn.base() + "/doc");
  redirect("/to-https", tls.base() + "/doc");
  redirect("/to-upper-http", "HTTP://127.0.0.1:" + std::to_string(cdn.port()) + "/doc");
  redirect("/relative", "/doc");
  redirect("/up-then-down", tls.base() + "/to-http");
  HttpClientOptions o;
  o.ca_file = test::TlsFront::ca_file();
  auto client = make(o);

  struct Case {
    std::string url;
    bool lands;
  };
  const Case cases[] = {
      {tls.base() + "/to-http", false}, {tls.base() + "/to-upper-http", false},
      {tls.base() + "/to-https", true}, {tls.base() + "/relative", true},
      {cdn.base() + "/to-https", true}, {cdn.base() + "/up-then-down", false},
      {cdn.base() + "/to-http", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    cdn.clear_log();
    auto r = client->get(HttpRequest{c.url});
    if (c.lands) {
      ASSERT_TRUE(r.ok()) << r.error().text;
      EXPECT_EQ(r->body, "landed");
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, HttpErrorKind::refused) << r.error().text;
      EXPECT_EQ(cdn.requests("/doc"), 0u);
    }
  }
}

// A proxy that records what it is asked: the loopback CDN logs the request
// target, which a proxy receives in absolute form.
TEST_F(BoundsTest, ProxyVariablesAreReadInEitherCase) {
  test::CdnFixture proxy;
  proxy.handle("http://origin.invalid/doc", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("via proxy", "text/plain");
  });
  cdn.put("/doc", "direct");
  test::ScopedEnv clear[] = {{"http_proxy", nullptr},  {"https_proxy", nullptr},
                             {"HTTPS_PROXY", nullptr}, {"all_proxy", nullptr},
                             {"ALL_PROXY", nullptr},   {"no_proxy", nullptr},
                             {"NO_PROXY", nullptr}};
  auto client = make();
  struct Case {
    const char* what;
    const char* name;
    const char* no_proxy_name;
    std::string url;
    const char* body;
  };
  const Case cases[] = {
      {"upper-case HTTP_PROXY", "HTTP_PROXY", nullptr, "http://origin.invalid/doc", "via proxy"},
      {"lower-case http_proxy", "http_proxy", nullptr, "http://origin.invalid/doc", "via proxy"},
      {"ALL_PROXY", "ALL_PROXY", nullptr, "http://origin.invalid/doc", "via proxy"},
      {"NO_PROXY passes by HTTP_PROXY", "HTTP_PROXY", "NO_PROXY", cdn.base() + "/doc", "direct"},
      {"no_proxy passes by HTTP_PROXY", "HTTP_PROXY", "no_proxy", cdn.base() + "/doc", "direct"},
      {"a proxy known by name", "http_proxy", nullptr, "http://origin.invalid/doc", "via proxy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    proxy.clear_log();
    // The proxy's name is the one looked up; the origin's never is.
    const std::string address = std::string(c.what) == "a proxy known by name"
                                    ? "localhost:" + std::to_string(proxy.port())
                                    : proxy.base();
    test::ScopedEnv via(c.name, address.c_str());
    test::ScopedEnv none(c.no_proxy_name ? c.no_proxy_name : "VDM_UNUSED",
                         c.no_proxy_name ? "127.0.0.1" : nullptr);
    auto r = client->get(HttpRequest{c.url});
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(r->body, c.body);
    EXPECT_EQ(proxy.log().size(), std::string(c.body) == "via proxy" ? 1u : 0u);
  }
}

// Which hosts a no_proxy list names: exact names and names below a domain,
// whatever the letter case; addresses, alone or as a network with a prefix
// length; "*" for all.
TEST(NoProxy, NamesHostsAsLibcurlReadsTheList) {
  struct Case {
    const char* list;
    const char* host;
    bool named;
  } cases[] = {
      {"example.com", "example.com", true},
      {"example.com", "cdn.EXAMPLE.com", true},
      {".example.com", "cdn.example.com", true},
      {"example.com", "badexample.com", false},
      {"example.com", "example.com.evil", false},
      {"other.org, example.com", "example.com", true},
      {"other.org example.com", "example.com", true},
      {"*", "anything.test", true},
      {"", "example.com", false},
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.0/8", "127.1.2.3", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"::1", "[::1]", true},
      {"fd00::/8", "[fd12::1]", true},
      {"127.0.0.1", "localhost", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(no_proxy_names(c.list, c.host), c.named) << c.list << " / " << c.host;
}

}  // namespace
}  // namespace vdm
