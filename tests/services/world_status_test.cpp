// World status: the page's count table, the feed's endpoint rules, TCP pings
// against loopback listeners, and fetch_status against the loopback CDN.
#include <gtest/gtest.h>

// Faults are written with designated initializers; GCC 12 warns about the
// members they leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <chrono>

#include "async/runtime.hpp"
#include "services/world_status.hpp"
#include "support/bombs.hpp"
#include "support/cdn_fixture.hpp"
#include "support/closed_port.hpp"
#include "support/tcp_listener.hpp"

namespace vdm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

std::string entry(const std::string& name, const std::string& count) {
  return "<li><span class=\"sv-name\"><small>Mundo</small>" + name +
         "</span>\n<span class=\"sv-num\" title=\"x\">\n <b> " + count + " </b></span></li>\n";
}

TEST(CountTable, ReadsNamesAndCountsAsTheSiteWritesThem) {
  std::string page =
      "<html>" + entry("  Northreach Prime \n", "1.234") + entry("Émberfall", "1.2.3") +
      entry("Dots", "...") + entry("Huge", "123456789012345678901") + entry("Twice", "5") +
      entry("Twice", "7") + entry("\xC2\xA0Spaced\xE3\x80\x80", "9") +
      entry("Arabic", "\xD9\xA1\xD9\xA2") +  // Unicode digits match \d but are not a number
      entry("Max", "18446744073709551615") + "</html>";
  CountTable t = build_count_table(page);
  CountTable want = {{"northreach prime", 1234},
                     {"émberfall", 123},
                     {"dots", 0},
                     {"huge", 0},
                     {"twice", 7},
                     {"spaced", 9},
                     {"arabic", 0},
                     {"max", 18446744073709551615ull}};
  EXPECT_EQ(t, want);
}

TEST(CountTable, MarkupThatDoesNotFitGivesNoEntry) {
  EXPECT_TRUE(build_count_table("").empty());
  EXPECT_TRUE(
      build_count_table("<span class=\"sv-name\"><small>x</small>A<b>1</b></span>").empty());
  // A name may not hold markup; the lazy gaps may span other elements.
  auto t = build_count_table("<span class=\"sv-name\"><small>x</small> A <i>b</i></span>" +
                             entry("B", "2"));
  EXPECT_EQ(t, (CountTable{{"b", 2}}));
}

TEST(CountTable, AdversarialPagesStayBounded) {
  // Several MiB: one with no match at all, ones full of near-matches that make
  // the lazy loops scan to the end from every opening.
  std::string filler, openings, halves;
  while (filler.size() < (4u << 20))
    filler += "<div class=\"sv-names\">lorem <small>ipsum</small></div>\n";
  while (openings.size() < (4u << 20)) openings += "class=\"sv-name\">x";
  while (halves.size() < (2u << 20))
    halves += "class=\"sv-name\"><small>a</small> n </span> class=\"sv-num\"><b>x</b>";
  EXPECT_TRUE(build_count_table(filler).empty());
  EXPECT_TRUE(build_count_table(openings).empty());
  EXPECT_TRUE(build_count_table(halves).empty());
  // Real entries after a long stretch of near-matches are still found.
  EXPECT_EQ(build_count_table(entry("Late", "3") + std::string(1 << 20, ' ') + entry("Later", "4"))
                .size(),
            2u);
  // Long runs of white space inside a name, or in a name part that never
  // closes, cost a backtracking engine time quadratic in their length.
  std::string gap(1 << 20, ' ');
  EXPECT_EQ(build_count_table(entry("a" + gap + "b", "5")), (CountTable{{"a" + gap + "b", 5}}));
  std::string unclosed;
  while (unclosed.size() < (4u << 20))
    unclosed += "class=\"sv-name\"></small>" + gap.substr(0, 64) + "<i>";
  EXPECT_TRUE(build_count_table(unclosed).empty());
}

TEST(CountTable, AnEntryWithAMegabyteOfMarkupIsCountedWithTheOthers) {
  // The lazy gaps of the pattern span any markup: before the name's label, and
  // between the name and its count.
  std::string markup;
  while (markup.size() < 1'100'000) markup += "<div class=\"card\"><p>Evento</p></div>\n";
  std::string label_late = "<li><span class=\"sv-name\">" + markup +
                           "<small>Mundo</small>Bravo</span><span class=\"sv-num\"><b>20</b>";
  std::string count_late = "<li><span class=\"sv-name\"><small>Mundo</small>Bravo</span>" + markup +
                           "<span class=\"sv-num\"><b>20</b>";
  for (const auto& big : {label_late, count_late}) {
    CountTable t = build_count_table(entry("Alfa", "1") + big + entry("Charlie", "300"));
    EXPECT_EQ(t, (CountTable{{"alfa", 1}, {"bravo", 20}, {"charlie", 300}}));
  }
}

TEST(WorldEndpoint, ReadsHostAndPortByTheFeedRules) {
  struct Case {
    json world;
    std::string host;
    std::uint16_t port;
  } cases[] = {
      {{{"host", "play.example"}, {"port", 7172}}, "play.example", 7172},
      {{{"host", " spaced "}, {"port", 70000}}, " spaced ", 4464},  // low 16 bits, host not trimmed
      {{{"host", "h"}, {"port", -1}}, "h", 0},
      {{{"host", "h"}, {"port", 7171.0}}, "h", 0},
      {{{"host", "h"}, {"port", "7171"}}, "h", 0},
      {{{"host", "h"}, {"port", 1e3}}, "h", 0},
      {{{"host", 42}, {"port", true}}, "", 0},
      {json::object(), "", 0},
      {json::array({"h", 7171}), "", 0},
      {"world", "", 0},
  };
  for (const auto& c : cases) {
    auto ep = world_endpoint(c.world);
    EXPECT_EQ(ep.host, c.host) << c.world;
    EXPECT_EQ(ep.port, c.port) << c.world;
  }
  EXPECT_EQ(world_endpoint(json::parse(R"({"port":18446744073709551616})")).port, 0);
}

using Listener = test::TcpListener;

TEST(Ping, OpenPortClosedPortAndNamesThatResolve) {
  Listener open;
  const test::ClosedPort refusing;
  const std::uint16_t closed = refusing.port();
  auto ms = block_on(ping_world("127.0.0.1", open.port(), 3000ms));
  ASSERT_TRUE(ms.has_value());
  EXPECT_LT(*ms, 3000u);
  EXPECT_FALSE(block_on(ping_world("127.0.0.1", closed, 3000ms)).has_value());
  EXPECT_TRUE(block_on(ping_world("localhost", open.port(), 3000ms)).has_value());
  EXPECT_FALSE(block_on(ping_world("", open.port(), 3000ms)).has_value());
  EXPECT_FALSE(block_on(ping_world("127.0.0.1", 0, 3000ms)).has_value());
}

TEST(Ping, TriesTheAddressesInOrderUntilOneAccepts) {
  Listener open;
  const test::ClosedPort refusing;
  const std::uint16_t closed = refusing.port();
  auto loop = asio::ip::make_address("127.0.0.1");
  using ep = asio::ip::tcp::endpoint;
  EXPECT_TRUE(block_on(connect_any({ep(loop, closed), ep(loop, open.port())})));
  EXPECT_FALSE(block_on(connect_any({ep(loop, closed), ep(loop, closed)})));
  EXPECT_FALSE(block_on(connect_any({})));
}

TEST(Ping, TheDeadlineEndsAConnectionThatHangs) {
  Listener full(0);
  full.stall();
  // The listener never answers, so coming back at all is the deadline's work.
  EXPECT_FALSE(block_on(ping_world("127.0.0.1", full.port(), 300ms)).has_value());
}

struct StatusFixture : ::testing::Test {
  test::CdnFixture cdn;
  std::shared_ptr<HttpClient> http = HttpClient::create().value();
  std::mutex mu;
  json last;
  WorldStatusOptions options{
      .page_timeout = 5000ms, .ping_deadline = 3000ms, .builtin_page_url = cdn.base() + "/front"};
  Listener open;

  json status() { return block_on(fetch_status(LastContent{mu, last}, http, options)).to_json(); }
  json feed(json worlds, std::optional<std::string> online_url) {
    json servers = {{"worlds", std::move(worlds)}};
    if (online_url) servers["onlineUrl"] = *online_url;
    return {{"servers", servers}};
  }
};

TEST_F(StatusFixture, CombinesPingsAndCounts) {
  cdn.put("/players", "<ul>" + entry("Northreach Prime", "1.234") + entry("Ashfall", "10") +
                          entry("Caf\xE9", "5") + entry("Nor\xE2\x82th", "7") + "</ul>");
  const test::ClosedPort refusing;
  const std::uint16_t closed = refusing.port();
  last = feed(json::array({
                  {{"id", "n"},
                   {"name", "NORTHREACH prime"},
                   {"tag", "1"},
                   {"host", "127.0.0.1"},
                   {"port", open.port()}},
                  {{"id", "a"},
                   {"name", "Ash"},
                   {"siteName", "ashfall"},
                   {"host", "127.0.0.1"},
                   {"port", closed}},
                  {{"id", "c"},
                   {"name", "Caf\xEF\xBF\xBD"}},  // no host; the page's bad byte reads as U+FFFD
                  {{"id", "s"},
                   {"name", "x"},
                   {"siteName", " Ashfall"},
                   {"host", "127.0.0.1"},
                   {"port", open.port() + 65536}},
                  "not an object",
                  // The page's cut-short sequence reads as one U+FFFD.
                  {{"id", "t"}, {"name", "North"}, {"siteName", "Nor\xEF\xBF\xBDth"}},
              }),
              cdn.base() + "/players");
  json r = status();
  ASSERT_EQ(r["worlds"].size(), 6u);
  auto w = r["worlds"];
  EXPECT_EQ(w[0]["id"], "n");
  EXPECT_EQ(w[0]["name"], "NORTHREACH prime");
  EXPECT_EQ(w[0]["tag"], "1");
  EXPECT_EQ(w[0]["online"], true);
  EXPECT_TRUE(w[0]["ping"].is_number_unsigned());
  EXPECT_EQ(w[0]["players"], 1234);
  EXPECT_EQ(w[1], json({{"id", "a"},
                        {"name", "Ash"},
                        {"tag", nullptr},
                        {"online", false},
                        {"ping", nullptr},
                        {"players", 10}}));
  EXPECT_EQ(w[2]["online"], false);
  EXPECT_EQ(w[2]["players"], 5);
  EXPECT_EQ(w[3]["online"], true);         // port 65536 + p is pinged on p
  EXPECT_TRUE(w[3]["players"].is_null());  // a siteName with a blank matches nothing
  EXPECT_EQ(w[4], json({{"id", nullptr},
                        {"name", nullptr},
                        {"tag", nullptr},
                        {"online", false},
                        {"ping", nullptr},
                        {"players", nullptr}}));
  EXPECT_EQ(w[5]["players"], 7);
  EXPECT_EQ(r["players"], 1256);
  EXPECT_EQ(cdn.requests("/front"), 0u);
}

TEST_F(StatusFixture, PageFailuresLeaveEveryCountNull) {
  cdn.put("/players", entry("W", "3"));
  json worlds = json::array({{{"name", "W"}, {"host", "127.0.0.1"}, {"port", open.port()}}});
  options.page_timeout = 300ms;
  test::Fault faults[] = {{.status = 404}, {.status = 500}, {.status = 304}, {.delay = 1000ms}};
  for (const auto& f : faults) {
    cdn.clear_faults();
    cdn.fault("/players", f);
    last = feed(worlds, cdn.base() + "/players");
    json r = status();
    EXPECT_TRUE(r["players"].is_null()) << f.status;
    EXPECT_TRUE(r["worlds"][0]["players"].is_null());
    EXPECT_EQ(r["worlds"][0]["online"], true);
  }
  // A page that decodes to a GiB is not read, though its first entry counts.
  for (const auto& [path, encoding, body] :
       {std::tuple{"/gz", "gzip", test::gzip_bomb(entry("W", "3"), test::kGiB)},
        std::tuple{"/br", "br", test::brotli_bomb(entry("W", "3"), test::kGiB)}}) {
    cdn.put(path, body);
    cdn.fault(path, {.content_encoding = encoding});
    last = feed(worlds, cdn.base() + path);
    EXPECT_TRUE(status()["players"].is_null()) << encoding;
  }
  // Two worlds with one match key both count.
  options.page_timeout = 5000ms;
  cdn.clear_faults();
  last = feed(json::array({{{"name", "W"}}, {{"name", "w"}}}), cdn.base() + "/players");
  EXPECT_EQ(status()["players"], 6);
}

TEST_F(StatusFixture, PageAddressRules) {
  cdn.put("/front", entry("W", "3"));
  json worlds = json::array({{{"name", "W"}, {"host", "127.0.0.1"}, {"port", open.port()}}});

  last = feed(worlds, "");  // the empty text: no request at all
  json r = status();
  EXPECT_TRUE(r["players"].is_null());
  EXPECT_EQ(r["worlds"][0]["online"], true);
  EXPECT_EQ(cdn.requests("/front"), 0u);

  last = feed(worlds, std::nullopt);  // absent: the built-in front page
  EXPECT_EQ(status()["players"], 3);
  last = {{"servers", {{"worlds", worlds}, {"onlineUrl", 5}}}};  // not text: the same
  EXPECT_EQ(status()["players"], 3);
  EXPECT_EQ(cdn.requests("/front"), 2u);

  for (json bad : {json(), json::array({1}), json{{"servers", "x"}},
                   json{{"servers", {{"worlds", {{"a", 1}}}}}}}) {
    last = bad;
    EXPECT_EQ(status(), json({{"players", nullptr}, {"worlds", json::array()}})) << bad;
  }
  EXPECT_EQ(cdn.requests("/front"), 6u);  // still fetched with no worlds to match
  auto headers = cdn.log("/front").back();
  EXPECT_FALSE(headers.header("cache-control").has_value());
}

}  // namespace
}  // namespace vdm
