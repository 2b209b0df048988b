// The launcher's HTTP client over libcurl. One client is safe to use from
// several threads at once and reuses its connections. Every call blocks:
// callers on the async runtime run it through run_blocking.
//
// Proxies come from the environment: http_proxy, https_proxy, all_proxy and
// no_proxy, each also in upper case (HTTP_PROXY is read when http_proxy is
// not set). A request that starts on https is never redirected off it. A
// redirect's body is never read: the hop ends with its head. The caller's
// Authorization and Cookie headers go only to the scheme, host and port of
// the request's own address, as libcurl sends them.
//
// Names are looked up on the launcher's lookup threads (net/name_lookup.hpp),
// the proxy's when one is used, never by libcurl's own resolver threads: a
// name server that never answers ends a request within its connect limit
// and its whole-exchange limit like any other stall.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/name_lookup.hpp"

namespace vdm {
inline namespace net {

using Headers = std::vector<std::pair<std::string, std::string>>;

// The first value of a header, its name matched without regard to case.
std::optional<std::string> find_header(const Headers& headers, std::string_view name);

// Below `bytes_per_second` on average for a whole `window`, counted from the
// first byte of the response, the exchange ends as a transport failure: a
// body trickled just fast enough to beat the read timeout.
struct LowSpeedLimit {
  long bytes_per_second = 1;
  std::chrono::seconds window{60};
};

struct HttpClientOptions {
  std::string user_agent{};  // empty: the launcher's own
  std::chrono::milliseconds connect_timeout{15000};
  std::chrono::milliseconds read_timeout{40000};  // each wait for data; restarts on every byte
  std::chrono::seconds idle_keep{90};
  std::chrono::seconds tcp_keepalive{15};
  std::string accept = "*/*";
  std::string ca_file{};  // trust anchors replacing the system store (tests); empty: the system store
  // Where names are looked up (tests bring a small pool); null: the launcher's one.
  std::shared_ptr<NameLookups> lookups{};
  // The floor every transfer keeps unless its request names its own; the
  // window is longer than the read timeout, so silence ends by that first.
  std::optional<LowSpeedLimit> min_rate = LowSpeedLimit{1024, std::chrono::seconds(60)};
};

struct HttpRequest {
  std::string url{};
  Headers headers{};
  // The whole exchange; checked for every piece of data too, so a body that
  // decodes to far more than was sent cannot outrun it.
  std::optional<std::chrono::milliseconds> timeout{};
  std::optional<std::uint64_t> range_from{};  // "range: bytes=n-"
  bool decode_content = true;               // false: the body is handed over as sent
  // Body bytes as handed over (decoded, when decoding); more ends the
  // exchange as too_large before they are handed over.
  std::optional<std::uint64_t> max_body{};
  std::optional<LowSpeedLimit> low_speed{};  // replaces the client's min_rate
  // Once true, the exchange ends as stopped within a quarter of a second,
  // data or none (the name lookups before a hop end at their own limit).
  std::shared_ptr<const std::atomic<bool>> cancel{};
  // Whose lookup threads the names go to (net/name_lookup.hpp), so that
  // stuck names of one purpose never hold up another's.
  LookupPurpose lookup_for = LookupPurpose::game_files;
};

struct HttpHead {
  long status = 0;
  std::string reason;  // the standard reason phrase of `status`
  Headers headers;     // names lower-cased
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

enum class HttpErrorKind {
  transport,  // the transport failed (name lookup, connection, protocol, too slow, ...)
  timed_out,  // the connect, per-read or whole-exchange timeout ran out
  stopped,    // the head or body callback asked to stop, or the request's cancel was set
  too_large,  // the body went past the request's max_body
  refused,    // a redirect would have left https
};

// The kind as its enumerator is spelt ("timed_out"), for failure texts.
constexpr std::string_view kind_name(HttpErrorKind k) {
  switch (k) {
    case HttpErrorKind::transport: return "transport";
    case HttpErrorKind::timed_out: return "timed_out";
    case HttpErrorKind::stopped: return "stopped";
    case HttpErrorKind::too_large: return "too_large";
    case HttpErrorKind::refused: return "refused";
  }
  return "unknown";
}

// A failed exchange: its kind, for the code, and the transport's own text.
struct HttpError {
  HttpErrorKind kind = HttpErrorKind::transport;
  std::string text;
};

class HttpClient {
 public:
  static Result<std::shared_ptr<HttpClient>, std::string> create(HttpClientOptions options = {});
  ~HttpClient();

  Result<HttpResponse, HttpError> get(const HttpRequest& req);

  // Streams the body: `on_head` once before any data (false stops), then
  // `on_data` per received piece (false stops).
  Result<HttpHead, HttpError> get_streamed(const HttpRequest& req,
                                           const std::function<bool(const HttpHead&)>& on_head,
                                           const std::function<bool(std::string_view)>& on_data);

  const HttpClientOptions& options() const;

  struct Impl;

 private:
  explicit HttpClient(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The client every request of the launcher's own code goes through.
Result<std::shared_ptr<HttpClient>, std::string> build_http_client();

HttpRequest& with_no_cache(HttpRequest& req);

// The standard reason phrase of an HTTP status ("Not Found"), empty if unknown.
std::string reason_phrase(long status);

}  // namespace net
}  // namespace vdm
