// content_get against the loopback CDN: the feed, its cache and the fallback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>

// Faults are written with designated initializers; GCC 12 warns about the
// members they leave to their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <string_view>
#include <thread>
#include <vector>
#include <optional>

#include "async/runtime.hpp"
#include "base/json.hpp"
#include "services/content_feed.hpp"
#include "support/bombs.hpp"
#include "support/cdn_fixture.hpp"
#include "support/spawn.hpp"
#include "support/test_env.hpp"

// Writers of a cache's temporary file, counted between their open and their
// rename (see OverlappingFetchesTakeTurnsAtTheCache).
struct CacheWrites {
  std::atomic<bool> watching{false};
  std::atomic<int> opened{0}, inside{0}, most_at_once{0};
};
CacheWrites cache_writes;

extern "C" int rename(const char* from, const char* to) {
  const int r = static_cast<int>(::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0));
  if (cache_writes.watching && std::string_view(from).ends_with("content-cache.json.tmp"))
    --cache_writes.inside;
  return r;
}

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = va_arg(ap, mode_t);
    va_end(ap);
  }
  const int fd = static_cast<int>(::syscall(SYS_openat, AT_FDCWD, path, flags, mode));
  if (fd >= 0 && cache_writes.watching && std::string_view(path).ends_with("content-cache.json.tmp")) {
    ++cache_writes.opened;
    const int now = ++cache_writes.inside;
    int most = cache_writes.most_at_once.load();
    while (now > most && !cache_writes.most_at_once.compare_exchange_weak(most, now)) {
    }
    // Held open a moment, so that writers which do not take turns overlap
    // here; those that do are only slower.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return fd;
}

namespace vdm {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

struct FeedFixture : ::testing::Test {
  test::CdnFixture cdn;
  test::ScopedEnv env{"VDM_CDN", (cdn.base() + "//").c_str()};
  test::TempDir dir;
  std::shared_ptr<HttpClient> http = HttpClient::create().value();
  std::mutex mu;
  json last;
  ContentFeedOptions options{.timeout = 5000ms};  // the failure cases shorten it

  json get() { return block_on(content_get(dir.path(), http, LastContent{mu, last}, options)); }
  std::filesystem::path cache() const { return dir / kContentCacheName; }
};

TEST_F(FeedFixture, DeliversTheFeedAndCachesItCompactWithSortedKeys) {
  cdn.put("/launcher/content.json",
          "{ \"servers\": {\"worlds\": []},\n  \"format\": 1, \"a\": [1.50, 2] }",
          "application/json");
  auto before = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
  json reply = get();
  EXPECT_EQ(
      reply,
      json({{"base", cdn.base() + "/launcher"},
            {"content", {{"a", {1.5, 2}}, {"format", 1}, {"servers", {{"worlds", json::array()}}}}},
            {"source", "cdn"}}));
  EXPECT_EQ(
      to_text(reply),
      R"({"base":")" + cdn.base() +
          R"(/launcher","content":{"a":[1.5,2],"format":1,"servers":{"worlds":[]}},"source":"cdn"})");
  EXPECT_EQ(test::read_file(cache()), R"({"a":[1.5,2],"format":1,"servers":{"worlds":[]}})");
  EXPECT_EQ(last, reply["content"]);

  auto log = cdn.log("/launcher/content.json");
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].header("cache-control"), "no-cache");
  auto t = std::stoll(log[0].param("t").value());
  EXPECT_GE(t, before);
  EXPECT_LE(t, before + 60000);
}

TEST_F(FeedFixture, AnyJsonValueIsAFeed) {
  for (const char* body : {"[1,2]", "42", "\"text\"", "null"}) {
    last = json{{"older", true}};
    cdn.put("/launcher/content.json", body);
    json reply = get();
    EXPECT_EQ(reply["source"], "cdn") << body;
    EXPECT_EQ(reply["content"], json::parse(body)) << body;
    EXPECT_EQ(last, json::parse(body)) << body;  // a served null does replace the older feed
    EXPECT_EQ(test::read_file(cache()), body);
  }
}

// The feed has no rule against repeats: a key given twice, at any depth, is
// still a feed (the later value wins), never a reason to stay on the cache.
TEST_F(FeedFixture, RepeatedKeysStillMakeAFeed) {
  test::write_file(cache(), R"({"stale":true})");
  cdn.put("/launcher/content.json", R"({"a":1,"servers":{"x":1,"x":2},"a":2})");
  json reply = get();
  const json fresh = {{"a", 2}, {"servers", {{"x", 2}}}};
  EXPECT_EQ(reply["source"], "cdn");
  EXPECT_EQ(reply["content"], fresh);
  EXPECT_EQ(last, fresh);
  EXPECT_EQ(test::read_file(cache()), to_text(fresh));
}

TEST_F(FeedFixture, FailuresFallBackToTheCacheUnchanged) {
  const std::string cached = R"({"news":[],"servers":{"worlds":[{"id":"a"}]}})";
  test::write_file(cache(), cached);
  const std::string good = R"({"format":1})";
  struct Case {
    const char* what;
    std::string body;
    test::Fault fault;
  } cases[] = {
      {"404", good, {.status = 404}},
      {"500", good, {.status = 500}},
      {"304", good, {.status = 304}},
      {"byte-order mark", "\xEF\xBB\xBF" + good, {}},
      {"not JSON", "<html>maintenance</html>", {}},
      {"text after the value", good + " {}", {}},
      {"cut off",
       std::string(R"({"news":")") + std::string(200000, 'x') + "\"}",
       {.cut_after = 70000}},
      {"head too late", good, {.delay = 1000ms}},
      {"body too slow",
       std::string(R"({"news":")") + std::string(200000, 'x') + "\"}",
       {.stall = 1000ms, .stall_after = 65536}},
      // A good feed followed by a GiB of blanks: one JSON value, far past the cap.
      {"gzip bomb", test::gzip_bomb(good, test::kGiB), {.content_encoding = "gzip"}},
      {"brotli bomb", test::brotli_bomb(good, test::kGiB), {.content_encoding = "br"}},
  };
  options.timeout = 400ms;
  for (const auto& c : cases) {
    cdn.put("/launcher/content.json", c.body);
    cdn.clear_faults();
    cdn.fault("/launcher/content.json", c.fault);
    last = nullptr;
    json reply = get();
    EXPECT_EQ(reply, json({{"base", cdn.base() + "/launcher"},
                           {"content", json::parse(cached)},
                           {"source", "cache"}}))
        << c.what;
    EXPECT_EQ(last, json::parse(cached)) << c.what;
    EXPECT_EQ(test::read_file(cache()), cached) << c.what;
  }
}

TEST_F(FeedFixture, NothingToDeliverGivesNullAndKeepsTheOlderFeed) {
  cdn.fault("/launcher/content.json", {.status = 503});
  last = json{{"servers", {{"worlds", json::array()}}}};
  const json older = last;
  for (std::string cache_text :
       {std::string(), std::string("{\"a\":"), std::string("{\"a\":\"\xff\"}"),
        std::string("{}\0 x", 5)}) {
    std::filesystem::remove(cache());
    if (!cache_text.empty()) test::write_file(cache(), cache_text);
    EXPECT_TRUE(get().is_null()) << cache_text;
    EXPECT_EQ(last, older);
  }
}

TEST_F(FeedFixture, UnreachableNetworkAndBadAddressUseTheCache) {
  test::write_file(cache(), "[\"cached\"]");
  {
    test::ScopedEnv bad("VDM_CDN", "http://127.0.0.1:1");  // nothing listens on port 1
    auto reply = get();
    EXPECT_EQ(reply["source"], "cache");
    EXPECT_EQ(reply["base"], "http://127.0.0.1:1/launcher");  // the base of this call
  }
  {
    test::ScopedEnv bad("VDM_CDN", "http://[::1");  // does not parse
    EXPECT_EQ(get()["source"], "cache");
  }
}

TEST_F(FeedFixture, AFailedCacheWriteStillDeliversTheFeed) {
  cdn.put("/launcher/content.json", "{\"x\":1}");
  auto reply = block_on(content_get(dir / "missing/folder", http, LastContent{mu, last}, options));
  EXPECT_EQ(reply["source"], "cdn");
  EXPECT_EQ(last, json({{"x", 1}}));
}

// A launcher killed while it writes the cache leaves the last whole feed or
// the new one, never a torn file: a real process that fetches the feed from
// the loopback CDN and writes the cache over and over is killed (SIGKILL) in
// the middle of a write, each round, and the next reader finds a feed.
// Overlapping fetches in one launcher take turns at the cache: no write of
// the temporary file begins while another is still between its open and its
// rename, or one would rename the other's half-written text into place.
// Every open of a cache's temporary file in this program passes through the
// open below, which counts the writers inside that stretch and holds each
// there a little, so that writers which do not take turns meet.
TEST_F(FeedFixture, OverlappingFetchesTakeTurnsAtTheCache) {
  std::atomic<int> served{0};
  cdn.handle("/launcher/content.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(json{{"n", served++}}.dump(), "application/json");
  });
  cache_writes.watching = true;
  std::vector<std::future<json>> calls;
  for (int i = 0; i < 12; ++i) calls.push_back(std::async(std::launch::async, [&] { return get(); }));
  for (auto& c : calls) EXPECT_EQ(c.get()["source"], "cdn");
  cache_writes.watching = false;
  EXPECT_EQ(cache_writes.opened.load(), 12);
  EXPECT_EQ(cache_writes.most_at_once.load(), 1);
  auto cached = parse_strict(test::read_file(cache()), any_repeat);
  ASSERT_TRUE(cached);
  EXPECT_TRUE(cached->contains("n"));
}

TEST(FeedCacheCrash, AKillDuringAWriteLeavesTheOldOrTheNewFeed) {
  test::CdnFixture cdn;
  // Two feeds of different lengths, served in turn; each as the cache holds it
  // (compact, keys sorted), a few MiB so that a write takes a while.
  auto feed = [](char fill, std::size_t items) {
    json news = json::array();
    for (std::size_t i = 0; i < items; ++i) news.push_back(std::string(1000, fill));
    return to_text(json{{"format", 1}, {"news", std::move(news)}});
  };
  const std::string feeds[2] = {feed('a', 3000), feed('b', 2500)};
  std::atomic<unsigned> served{0};
  cdn.handle("/launcher/content.json", [&](const httplib::Request&, httplib::Response& res) {
    res.set_content(feeds[served.fetch_add(1) % 2], "application/json");
  });
  auto size_of = [](const std::filesystem::path& p) -> std::optional<std::uintmax_t> {
    std::error_code ec;
    auto n = std::filesystem::file_size(p, ec);
    return ec ? std::nullopt : std::optional<std::uintmax_t>(n);
  };
  auto whole = [&](std::optional<std::uintmax_t> n) {
    return n && (*n == feeds[0].size() || *n == feeds[1].size());
  };

  for (int round = 0; round < 6; ++round) {
    test::TempDir data;
    const auto cache = data / kContentCacheName;
    const auto tmp = data / (std::string(kContentCacheName) + ".tmp");
    test::Child writer({VDM_CACHE_WRITER, data.path().string(), cdn.base()});
    ASSERT_TRUE(writer.started()) << writer.error();
    // A first whole cache, then the next write under way: the temporary file
    // is there, or the cache itself is not one of the two whole feeds.
    const auto give_up = std::chrono::steady_clock::now() + 30s;
    while (!whole(size_of(cache)) && std::chrono::steady_clock::now() < give_up) {
    }
    ASSERT_TRUE(whole(size_of(cache))) << "round " << round << ": no cache was written";
    bool caught = false;
    while (!caught && std::chrono::steady_clock::now() < give_up)
      caught = size_of(tmp).value_or(0) > 0 || !whole(size_of(cache));
    writer.signal(SIGKILL);
    EXPECT_EQ(writer.wait(), -1);
    EXPECT_TRUE(caught) << "round " << round << ": no write was seen under way";
    std::string left = test::read_file(cache);
    EXPECT_TRUE(left == feeds[0] || left == feeds[1])
        << "round " << round << ": the cache holds " << left.size() << " bytes";
  }
}

}  // namespace
}  // namespace vdm
