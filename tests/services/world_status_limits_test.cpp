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
#include "services/world_status.hpp"
#include "support/cdn_fixture.hpp"
#include "support/isolation.hpp"
#include "support/tcp_listener.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// The parent's half of every test here: the same test in a child process,
// whose verdict becomes this one's.
void run_in_child() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  auto run = test::rerun_isolated(std::string(info->test_suite_name()) + "." + info->name());
  if (run.code == 0 && run.output.find("[  SKIPPED ]") != std::string::npos)
    GTEST_SKIP() << run.output;
  EXPECT_EQ(run.code, 0) << run.output;
}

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

// A UDP socket on 127.0.0.1:53 that takes every query and never answers.
struct SilentResolver {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  SilentResolver() {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(53);
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << std::strerror(errno);
  }
  ~SilentResolver() { close(fd); }
  // True once a query has come (it stays unread).
  bool wait_for_query(std::chrono::milliseconds limit) const {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(limit.count())) == 1;
  }
};

TEST(WorldStatusUnderLoad, AResolverThatNeverAnswersHoldsUpNothingElse) {
  if (!test::in_isolated_run()) return run_in_child();
  test::TempDir dir;
  // The system resolver asks only 127.0.0.1, which keeps it waiting as long
  // as it is willing to wait (5 tries of 30 s), far past the test.
  test::write_file(dir / "resolv.conf", "nameserver 127.0.0.1\noptions timeout:30 attempts:5\n");
  test::write_file(dir / "nsswitch.conf", "hosts: files dns\n");
  std::vector<std::pair<std::filesystem::path, std::filesystem::path>> overlays{
      {dir / "resolv.conf", "/etc/resolv.conf"}};
  if (std::filesystem::exists("/etc/nsswitch.conf"))
    overlays.push_back({dir / "nsswitch.conf", "/etc/nsswitch.conf"});
  if (auto refused = test::enter_private_network(overlays))
    GTEST_SKIP() << "private network and mount namespaces are not allowed here: " << *refused;

  SilentResolver resolver;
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
  if (!test::in_isolated_run()) return run_in_child();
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
