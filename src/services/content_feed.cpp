#include "services/content_feed.hpp"

#include <chrono>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>

#include "async/runtime.hpp"
#include "base/fs.hpp"
#include "base/json.hpp"
#include "net/cdn.hpp"

namespace vdm {
inline namespace services {
namespace {

std::string now_millis_text() {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return std::to_string(ms < 0 ? 0 : ms);
}

// The feed from the network, or none on any failure (bad address, transport,
// timeout, a body past the size limit, non-2xx status, a body that is not one
// JSON value, even memory running out): each one takes the cache instead.
std::optional<nlohmann::json> fetch_feed(HttpClient& http, const std::string& url,
                                         const ContentFeedOptions& options) noexcept {
  try {
    HttpRequest req;
    req.url = url;
    req.timeout = options.timeout;
    req.max_body = options.max_size;
    req.lookup_for = LookupPurpose::content_feed;
    with_no_cache(req);
    auto res = http.get(req);
    if (!res) return std::nullopt;
    if (res->head.status < 200 || res->head.status > 299) return std::nullopt;
    auto v = parse_strict(res->body, any_repeat);  // the feed has no rule against repeats
    if (!v) return std::nullopt;
    return std::move(v.value());
  } catch (...) {
    return std::nullopt;
  }
}

// The cache is written as settings.json is: whole to content-cache.json.tmp,
// then renamed over the cache, so a crash or a kill in the middle leaves the
// last good feed for the next offline start. Overlapping calls take turns, so
// none renames a temporary file another is still writing. A failed write
// changes nothing else.
void write_cache(const std::filesystem::path& path, const nlohmann::json& feed) {
  static std::mutex writing;
  std::lock_guard lk(writing);
  std::filesystem::path tmp = path;
  tmp += ".tmp";
  (void)write_replace(path, tmp, to_text(feed));
}

std::optional<nlohmann::json> read_cache(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return std::nullopt;
  std::ostringstream ss;
  ss << f.rdbuf();
  if (f.bad()) return std::nullopt;
  auto v = parse_strict(ss.str(), any_repeat);  // also refuses text that is not UTF-8
  if (!v) return std::nullopt;
  return std::move(v.value());
}

}  // namespace

asio::awaitable<nlohmann::json> content_get(std::filesystem::path data_dir,
                                            std::shared_ptr<HttpClient> http, LastContent last,
                                            ContentFeedOptions options) {
  auto cache_path = data_dir / kContentCacheName;
  std::string base = launcher_base();
  std::string url = base + "/content.json?t=" + now_millis_text();

  // Named, not a temporary: GCC 12 destroys a temporary inside a co_await
  // expression twice.
  auto exchange = [http, url, cache_path, options]() {
    std::optional<nlohmann::json> feed = fetch_feed(*http, url, options);
    std::string source = "cdn";
    if (feed) {
      write_cache(cache_path, *feed);
    } else {
      feed = read_cache(cache_path);
      source = "cache";
    }
    return std::make_pair(std::move(feed), std::move(source));
  };
  auto done = co_await run_blocking(std::move(exchange));

  nlohmann::json reply;  // null: nothing to deliver
  if (done && done->first) {
    reply = nlohmann::json::object();
    reply["base"] = base;
    reply["content"] = *done->first;
    reply["source"] = done->second;
    last.replace(*done->first);
  }
  co_return reply;
}

}  // namespace services
}  // namespace vdm
