// What the HTTP client lets a server do and no more: decoded bodies under
// their cap, the deadline inside the transfer, callbacks that throw, redirects
// off https, and the proxy variables in either case.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <curl/curl.h>

// Faults are written with designated initializers; GCC 12 warns about the
// members they leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <new>

#include "net/http_client.hpp"
#include "net/http_proxy.hpp"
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
  // libcurl reads a Location from its first non-space byte: \v and \f count
  // as space, so these are absolute http addresses, not relative ones.
  redirect("/vt-http", "\v" + cdn.base() + "/doc");
  redirect("/ff-http", "\f" + cdn.base() + "/doc");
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
      {cdn.base() + "/to-http", true},  {tls.base() + "/vt-http", false},
      {tls.base() + "/ff-http", false}, {cdn.base() + "/vt-http", true},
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
      EXPECT_TRUE(r.error().text.starts_with("refused a redirect from https to http: "))
          << r.error().text;
      EXPECT_EQ(cdn.requests("/doc"), 0u);
    }
  }
}

// A redirect's body, however long, is left unread: the hop ends with the
// head. The server counts what it managed to write before the client went.
TEST_F(BoundsTest, ARedirectsBodyIsNeverRead) {
  constexpr std::uint64_t kClaimed = 1ull << 30;
  std::mutex mu;
  std::condition_variable cv;
  std::uint64_t written = 0;
  bool finished = false;
  cdn.put("/doc", "landed");
  cdn.handle("/moved", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "/doc");
    res.set_content_provider(
        kClaimed, "application/octet-stream",
        [&](std::size_t, std::size_t, httplib::DataSink& sink) {
          static const std::string piece(64 * 1024, 'r');
          if (!sink.write(piece.data(), piece.size())) return false;
          std::lock_guard lock(mu);
          written += piece.size();
          return true;
        },
        [&](bool) {
          std::lock_guard lock(mu);
          finished = true;
          cv.notify_all();
        });
  });
  auto client = make();
  HttpRequest req = at("/moved");
  req.max_body = 1024;
  auto r = client->get(req);
  ASSERT_TRUE(r.ok()) << r.error().text;
  EXPECT_EQ(r->body, "landed");
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 60s, [&] { return finished; }));
  // What the socket buffers took before the client closed; never the body.
  EXPECT_LT(written, 32u << 20);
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

// What libcurl itself decides in the environment of the moment: whether a
// request to `url` connects to the proxy (http_proxy names 127.0.0.1:9) or
// elsewhere. No packet leaves: the first socket is refused, after libcurl has
// chosen where it goes.
bool libcurl_goes_through_proxy(const std::string& url, const std::string& host) {
  struct Seen {
    bool proxy = false;
  } seen;
  auto on_socket = [](void* user, curlsocktype, curl_sockaddr* address) -> curl_socket_t {
    if (address->family == AF_INET) {
      sockaddr_in in{};
      std::memcpy(&in, &address->addr, sizeof in);
      static_cast<Seen*>(user)->proxy = ntohs(in.sin_port) == 9;
    }
    return CURL_SOCKET_BAD;
  };
  CURL* e = curl_easy_init();
  curl_slist* resolve = nullptr;
  if (host.front() != '[') resolve = curl_slist_append(nullptr, (host + ":81:127.0.0.3").c_str());
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_RESOLVE, resolve);
  curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION,
                   static_cast<curl_socket_t (*)(void*, curlsocktype, curl_sockaddr*)>(on_socket));
  curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &seen);
  curl_easy_perform(e);
  curl_easy_cleanup(e);
  curl_slist_free_all(resolve);
  return seen.proxy;
}

// The launcher's proxy choice against libcurl's own, setting by setting: the
// lower-case no_proxy first, an empty one as unset, "*" only alone, entries
// split at commas, names matched whole or as a domain's tail, addresses (and
// networks) only for IPv4 hosts.
TEST(NoProxy, DecidesAsLibcurlDoes) {
  test::ScopedEnv clear[] = {{"HTTP_PROXY", nullptr}, {"all_proxy", nullptr},
                             {"ALL_PROXY", nullptr}};
  test::ScopedEnv proxy("http_proxy", "http://127.0.0.1:9");
  struct Case {
    const char* no_proxy;  // null: unset
    const char* upper;     // NO_PROXY; null: unset
    const char* host;
  } cases[] = {
      {"example.com", nullptr, "example.com"},
      {"example.com", nullptr, "cdn.EXAMPLE.com"},
      {"example.com", nullptr, "badexample.com"},
      {"example.com", nullptr, "example.com.evil"},
      {"example.com", nullptr, "example.com."},
      {"EXAMPLE.COM", nullptr, "example.com"},
      {".example.com", nullptr, "cdn.example.com"},
      {".example.com", nullptr, "example.com"},
      {"example.com.", nullptr, "example.com"},
      {"*.example.com", nullptr, "cdn.example.com"},
      {"example.com:81", nullptr, "example.com"},
      {"other.org, example.com", nullptr, "example.com"},
      {"other.org,,example.com", nullptr, "example.com"},
      {"other.org example.com", nullptr, "example.com"},
      {"other.org\texample.com", nullptr, "example.com"},
      {" example.com ", nullptr, "example.com"},
      {"*", nullptr, "anything.test"},
      {" *", nullptr, "anything.test"},
      {"a.example, *", nullptr, "b.test"},
      {"*, a.example", nullptr, "b.test"},
      {"", nullptr, "example.com"},
      {"", "example.com", "example.com"},
      {nullptr, "example.com", "example.com"},
      {"other.org", "example.com", "example.com"},
      {"127.0.0.1", nullptr, "127.0.0.1"},
      {"127.0.0.1", nullptr, "localhost"},
      {"localhost", nullptr, "127.0.0.1"},
      {"127.0.0.0/8", nullptr, "127.1.2.3"},
      {"10.0.0.0/8", nullptr, "11.0.0.1"},
      {"127.0.0.1/0", nullptr, "10.1.1.1"},
      {"127.0.0.1/33", nullptr, "127.0.0.1"},
      {"127.0.0.1/x", nullptr, "127.0.0.1"},
      {"127.0.0", nullptr, "127.0.0.1"},
      {"::1", nullptr, "[::1]"},
      {"[::1]", nullptr, "[::1]"},
      {"::/0", nullptr, "[::1]"},
      {"0:0:0:0:0:0:0:1", nullptr, "[::1]"},
      {"::1/128", nullptr, "[::1]"},
      {"fd00::/8", nullptr, "[fd12::1]"},
      {"FD12::1", nullptr, "[fd12::1]"},
      {"localhost", nullptr, "LOCALHOST"},
      {"*", nullptr, "[::1]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.no_proxy ? c.no_proxy : "(unset)") + " / " +
                 (c.upper ? c.upper : "(unset)") + " / " + c.host);
    test::ScopedEnv lower("no_proxy", c.no_proxy);
    test::ScopedEnv upper("NO_PROXY", c.upper);
    const std::string url = std::string("http://") + c.host + ":81/";
    const bool curl = libcurl_goes_through_proxy(url, c.host);
    EXPECT_EQ(proxy_for("http", c.host).has_value(), curl);
  }
}

}  // namespace
}  // namespace vdm
