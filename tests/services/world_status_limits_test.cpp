// World status where the outside fights back: a resolver that never answers,
// and more worlds than the process has descriptors. Each test runs again in a
// child process of its own (support/isolation.hpp): one in private network
// and mount namespaces with a resolver of its own, one under a low descriptor
// limit. Both check that the reply still comes and that the launcher's other
// requests go on meanwhile.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "async/runtime.hpp"
#include "net/name_lookup.hpp"
#include "services/world_status.hpp"
#include "support/cdn_fixture.hpp"
#include "support/isolated_test.hpp"
#include "support/tcp_listener.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// A count page with one entry per name, each with `count` players.
std::string count_page(const std::vector<std::string>& names, int count) {
  std::string page;
  for (const auto& n : names)
    page += "<span class=\"sv-name\"><small>M</small>" + n +
            "</span><span class=\"sv-num\"><b>" + std::to_string(count) + "</b></span>\n";
  return page;
}

json world(const std::string& name, const std::string& host, std::uint16_t port) {
  return {{"id", name}, {"name", name}, {"host", host}, {"port", port}};
}

struct Feed {
  std::mutex mu;
  json value;
  LastContent last() { return LastContent{mu, value}; }
};

TEST(WorldStatusUnderLoad, AResolverThatNeverAnswersHoldsUpNothingElse) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  test::TempDir dir;
  // The system resolver asks only 127.0.0.1, which keeps it waiting as long
  // as it is willing to wait (5 tries of 30 s), far past the test.
  if (auto refused = test::enter_network_with_silent_resolver(dir.path(), 30, 5))
    GTEST_SKIP() << "private network and mount namespaces are not allowed here: " << *refused;

  test::SilentResolver resolver;
  ASSERT_FALSE(resolver.error()) << *resolver.error();
  test::CdnFixture cdn;
  test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
  cdn.put("/launcher/content.json", R"({"format":1})");
  test::TcpListener game;
  std::vector<std::string> names{"direct"};
  Feed feed;
  feed.value = {{"servers",
                 {{"onlineUrl", cdn.base() + "/players"},
                  {"worlds", json::array({world("direct", "127.0.0.1", game.port())})}}}};
  for (int i = 0; i < 240; ++i) {
    std::string name = "hung" + std::to_string(i);
    names.push_back(name);
    feed.value["servers"]["worlds"].push_back(world(name, name + ".veldmoor.test", 7171));
  }
  cdn.put("/players", count_page(names, 2));
  auto http = HttpClient::create().value();

  auto status = spawn_joinable(fetch_status(feed.last(), http));
  ASSERT_TRUE(resolver.wait_for_query(60s)) << "no lookup reached the resolver";

  // While the lookups hang, a job of the blocking pool (the feed's fetch) runs.
  Feed other;
  json content = block_on(content_get(dir.path(), http, other.last()));
  EXPECT_EQ(content["source"], "cdn") << content;

  auto reply = block_on(status.join());
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  json r = reply->to_json();
  ASSERT_EQ(r["worlds"].size(), names.size());
  EXPECT_EQ(r["worlds"][0]["online"], true);  // an address needs no lookup
  for (std::size_t i = 1; i < names.size(); ++i) {
    EXPECT_EQ(r["worlds"][i]["online"], false) << names[i];
    EXPECT_TRUE(r["worlds"][i]["ping"].is_null());
  }
  EXPECT_EQ(r["players"], 2 * names.size());  // the page came through the blocking pool
}

// The status page behind a name that never resolves: the reply comes within
// the page's limit (+1 s), without counts, as it would for a page that is down;
// the lookup stays behind on a lookup thread, not on the blocking pool.
TEST(WorldStatusUnderLoad, AStatusPageBehindAStuckNameEndsWithinItsLimit) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  test::TempDir dir;
  // Two tries of 30 s: a request left to wait for glibc would take a minute.
  if (auto refused = test::enter_network_with_silent_resolver(dir.path(), 30, 2))
    GTEST_SKIP() << "private network and mount namespaces are not allowed here: " << *refused;
  test::SilentResolver resolver;
  ASSERT_FALSE(resolver.error()) << *resolver.error();
  test::CdnFixture cdn;
  test::TcpListener game;
  Feed feed;
  feed.value = {{"servers",
                 {{"onlineUrl", "http://players.veldmoor.test:" + std::to_string(cdn.port()) + "/p"},
                  {"worlds", json::array({world("direct", "127.0.0.1", game.port())})}}}};
  auto http = HttpClient::create().value();
  WorldStatusOptions options;
  options.page_timeout = 1500ms;

  const auto started = std::chrono::steady_clock::now();
  auto reply = block_on(fetch_status(feed.last(), http, options));
  EXPECT_LE(std::chrono::steady_clock::now() - started, options.page_timeout + 1s);
  json r = reply.to_json();
  EXPECT_TRUE(r["players"].is_null()) << r;
  EXPECT_EQ(r["worlds"][0]["online"], true) << r;
  EXPECT_TRUE(resolver.wait_for_query(0ms));
  EXPECT_GE(NameLookups::global()->running(), 1u);

  // The blocking pool is free: the feed's fetch runs at once.
  cdn.put("/launcher/content.json", R"({"format":1})");
  test::ScopedEnv env("VDM_CDN", cdn.base().c_str());
  Feed other;
  json content = block_on(content_get(dir.path(), http, other.last()));
  EXPECT_EQ(content["source"], "cdn") << content;
}

// Sockets this process holds.
std::size_t open_sockets() {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    auto target = std::filesystem::read_symlink(e.path(), ec);
    if (!ec && target.string().starts_with("socket:")) ++n;
  }
  return n;
}

TEST(WorldStatusUnderLoad, ThousandsOfWorldsLeaveDescriptorsToOthers) {
  if (!test::in_isolated_run()) return test::run_current_test_isolated();
  rlimit low{256, 256};
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);

  test::CdnFixture cdn;
  test::TcpListener stalled(0);  // every connection to it hangs to the deadline
  stalled.stall();
  Feed feed;
  feed.value = {{"servers", {{"onlineUrl", cdn.base() + "/players"}, {"worlds", json::array()}}}};
  std::vector<std::string> names;
  for (int i = 0; i < 1100; ++i) {
    names.push_back("w" + std::to_string(i));
    feed.value["servers"]["worlds"].push_back(world(names.back(), "127.0.0.1", stalled.port()));
  }
  cdn.put("/players", count_page({"w0", "w1", "w2"}, 5));
  auto http = HttpClient::create().value();
  WorldStatusOptions options;
  options.ping_deadline = 8000ms;  // time enough to look while the pings hang

  auto status = spawn_joinable(fetch_status(feed.last(), http, options));
  // While the pings hang: the sockets this process holds never pass the cap
  // (and a few of its own), and once the pings are under way another request
  // still gets one.
  const std::size_t cap = options.pings_in_flight;
  std::size_t most = 0;
  std::optional<Result<HttpResponse, HttpError>> other;
  while (!status.done_.sent()) {
    std::size_t now = open_sockets();
    most = std::max(most, now);
    if (now >= cap && !other) {
      HttpRequest req;
      req.url = cdn.base() + "/players";
      other = http->get(req);
    }
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_LE(most, cap + 16);
  ASSERT_TRUE(other.has_value()) << "the pings ended before they were seen";
  ASSERT_TRUE(other->ok()) << other->error().text;
  EXPECT_EQ((*other)->head.status, 200);

  auto reply = block_on(status.join());
  ASSERT_TRUE(reply.ok()) << reply.error().text;
  json r = reply->to_json();
  ASSERT_EQ(r["worlds"].size(), names.size());
  for (const auto& w : r["worlds"]) EXPECT_EQ(w["online"], false);
  EXPECT_EQ(r["players"], 15);
}

}  // namespace
}  // namespace vdm
