#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <mutex>

#include "base/debug_assert.hpp"
#include "net/http_internal.hpp"
#include "net/http_policy.hpp"
#include "net/http_transfer.hpp"
#include "net/name_lookup.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace net {

namespace {

struct CurlGlobal {
  CURLcode code = CURLE_OK;
};

const CurlGlobal& curl_global() {
  static std::once_flag once;
  static CurlGlobal g;
  std::call_once(once, [] { g.code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g;
}

constexpr long kMaxIdleConnections = 4;

std::string resolve_entry(const UrlParts& where, const std::vector<HostAddress>& addresses) {
  std::string entry = where.host + ":" + std::to_string(where.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    const std::string text = addresses[i].text();
    entry += addresses[i].family() == AF_INET6 ? "[" + text + "]" : text;
  }
  return entry;
}

}  // namespace

std::optional<std::string> find_header(const Headers& headers, std::string_view name) {
  for (const auto& [k, v] : headers)
    if (k.size() == name.size() && std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) ==
                 std::tolower(static_cast<unsigned char>(b));
        }))
      return v;
  return std::nullopt;
}

std::optional<std::string> HttpHead::header(std::string_view name) const {
  return find_header(headers, name);
}

struct HttpClient::Impl {
  HttpClientOptions options;
  CURLSH* share = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> share_locks;
  std::mutex pool_mu;
  std::vector<Slot> idle;

  ~Impl() {
    for (Slot& s : idle) {
      curl_multi_cleanup(s.multi);
      curl_easy_cleanup(s.easy);
    }
    if (share) curl_share_cleanup(share);
  }

  static void lock_cb(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].lock();
  }
  static void unlock_cb(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->share_locks[static_cast<size_t>(data)].unlock();
  }

  std::optional<Slot> acquire() {
    {
      std::lock_guard lock(pool_mu);
      if (!idle.empty()) {
        Slot s = idle.back();
        idle.pop_back();
        return s;
      }
    }
    Slot s{curl_easy_init(), curl_multi_init()};
    if (!s.easy || !s.multi) {
      if (s.easy) curl_easy_cleanup(s.easy);
      if (s.multi) curl_multi_cleanup(s.multi);
      return std::nullopt;
    }
    // A few idle connections per handle: the hosts it talked to lately.
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return s;
  }

  void release(Slot s) {
    curl_easy_reset(s.easy);
    std::lock_guard lock(pool_mu);
    // A handle given back twice would serve two exchanges at once.
    VDM_DEBUGASSERT(std::none_of(idle.begin(), idle.end(),
                                 [&](const Slot& i) { return i.easy == s.easy; }));
    idle.push_back(s);
  }

  Result<HttpHead, HttpError> perform(const HttpRequest& req,
                                      const std::function<bool(const HttpHead&)>* on_head,
                                      const std::function<bool(std::string_view)>* on_data);

  // What one hop of an exchange is sent with, beyond the request itself.
  struct Hop {
    const std::string& url;                  // this hop's address
    const HopRoute& route;                   // its proxy
    curl_slist* headers;                     // the request's headers
    curl_slist* resolve;                     // CURLOPT_RESOLVE entries of the names looked up
    std::chrono::milliseconds connect_left;  // the connect limit less the lookups' time
    const std::string& range;                // "N-" or empty
    bool from_https;                         // the exchange began on https: it stays there
    char* errbuf;                            // CURL_ERROR_SIZE bytes for libcurl's text
  };
  void set_up_hop(CURL* e, const HttpRequest& req, const Hop& hop, Transfer& t);
  // The exchange's result from how a hop ended, or nothing when it was a
  // redirect to follow; `url` then holds the next hop's address.
  std::optional<Result<HttpHead, HttpError>> hop_result(const Ended& ended, Transfer& t,
                                                        const char* errbuf, int hop,
                                                        std::string& url);
};

Result<std::shared_ptr<HttpClient>, std::string> HttpClient::create(HttpClientOptions options) {
  if (const CurlGlobal& g = curl_global(); g.code != CURLE_OK)
    return fail(std::string(curl_easy_strerror(g.code)));
  auto impl = std::make_unique<Impl>();
  if (options.user_agent.empty()) options.user_agent = config::kUserAgent;
  impl->options = std::move(options);
  impl->share = curl_share_init();
  if (!impl->share) return fail(std::string("cannot create the connection share"));
  curl_share_setopt(impl->share, CURLSHOPT_LOCKFUNC, &Impl::lock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_UNLOCKFUNC, &Impl::unlock_cb);
  curl_share_setopt(impl->share, CURLSHOPT_USERDATA, impl.get());
  // Connections are not shared: each pooled handle keeps its own (a worker
  // that asks again gets a handle whose connection to the CDN is open), and
  // a shared connection cache is one lock every transfer takes several
  // times, which parallel workers queued on, the more so on a busy machine.
  for (curl_lock_data d : {CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
    if (CURLSHcode rc = curl_share_setopt(impl->share, CURLSHOPT_SHARE, d); rc != CURLSHE_OK)
      return fail(std::string(curl_share_strerror(rc)));
  // A TLS back end that cannot start shows here rather than at the first request.
  auto probe = impl->acquire();
  if (!probe) return fail(std::string("cannot create a transfer handle"));
  impl->release(*probe);
  return std::shared_ptr<HttpClient>(new HttpClient(std::move(impl)));
}

HttpClient::HttpClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpClient::~HttpClient() = default;

const HttpClientOptions& HttpClient::options() const { return impl_->options; }

namespace {

// The names of one hop looked up on the launcher's lookup threads, within the
// connect limit and what is left of the whole exchange; the entries for
// CURLOPT_RESOLVE, or why the hop cannot go out.
Result<curl_slist*, HttpError> look_up_names(const HopRoute& route, NameLookups& lookups,
                                             LookupPurpose purpose, Clock::time_point until,
                                             Transfer& t) {
  curl_slist* entries = nullptr;
  t.resolver_allowed = false;
  for (const NeededName& n : route.names) {
    std::vector<HostAddress> addresses;
    if (is_address_literal(n.where.host)) {
      // libcurl takes a written-out address without a lookup thread; an IPv6
      // one cannot be written into CURLOPT_RESOLVE's host part.
      if (n.where.host.front() == '[') {
        t.resolver_allowed = true;
        continue;
      }
      entries = curl_slist_append(
          entries,
          (n.where.host + ":" + std::to_string(n.where.port) + ":" + n.where.host).c_str());
      continue;
    }
    const auto started = Clock::now();
    auto found = lookups.resolve(purpose, n.where.host, n.where.port, until);
    if (!found) {
      curl_slist_free_all(entries);
      const std::string what = std::string(n.proxy ? "proxy: " : "host: ") + n.where.host;
      switch (found.error()) {
        case LookupFailure::timed_out: {
          auto waited =
              std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
          return fail(HttpError{HttpErrorKind::timed_out, "Resolving timed out after " +
                                                              std::to_string(waited.count()) +
                                                              " milliseconds: " + what});
        }
        case LookupFailure::pool_full:
          return fail(HttpError{HttpErrorKind::transport,
                                "Could not resolve " + what + " (too many lookups under way)"});
        case LookupFailure::name_stuck:
          return fail(
              HttpError{HttpErrorKind::transport,
                        "Could not resolve " + what + " (its name server is not answering)"});
        case LookupFailure::no_address:
          return fail(HttpError{HttpErrorKind::transport, "Could not resolve " + what});
      }
    }
    entries = curl_slist_append(entries, resolve_entry(n.where, *found).c_str());
  }
  return entries;
}

}  // namespace

void HttpClient::Impl::set_up_hop(CURL* e, const HttpRequest& req, const Hop& hop, Transfer& t) {
  curl_easy_reset(e);
  curl_easy_setopt(e, CURLOPT_URL, hop.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, hop.errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, hop.headers);
  curl_easy_setopt(e, CURLOPT_RESOLVE, hop.resolve);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_FUNCTION, &resolver_start_cb);
  curl_easy_setopt(e, CURLOPT_RESOLVER_START_DATA, &t);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(hop.connect_left.count()));
  if (t.deadline) {
    auto left = std::max(std::chrono::milliseconds(1),
                         std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Clock::now()));
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  }
  // The proxy was chosen by route_of; libcurl reads no variable of its own.
  curl_easy_setopt(e, CURLOPT_PROXY, hop.route.proxy.c_str());
  curl_easy_setopt(e, CURLOPT_NOPROXY, "");
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_keep.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  // Only the web's own schemes; once on https, only https.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, hop.from_https ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  if (req.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,br");
  if (!hop.range.empty()) curl_easy_setopt(e, CURLOPT_RANGE, hop.range.c_str());
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &xferinfo_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  t.connected = false;
  t.last_dlnow = 0;
  t.location.clear();
  t.next.reset();
  t.moved = 0;
  t.window_start.reset();
}

std::optional<Result<HttpHead, HttpError>> HttpClient::Impl::hop_result(const Ended& ended,
                                                                        Transfer& t,
                                                                        const char* errbuf, int hop,
                                                                        std::string& url) {
  if (ended.mc != CURLM_OK)
    return fail(HttpError{HttpErrorKind::transport, curl_multi_strerror(ended.mc)});
  if (t.failure) return fail(std::move(*t.failure));
  if (t.next) {
    if (hop >= kMaxRedirects)
      return fail(HttpError{HttpErrorKind::transport,
                            "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"});
    url = std::move(*t.next);
    return std::nullopt;
  }
  if (ended.read_timed_out)
    return fail(HttpError{HttpErrorKind::timed_out,
                          std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                              ": no data received for " +
                              std::to_string(options.read_timeout.count()) + " milliseconds"});
  if (ended.code != CURLE_OK) {
    HttpErrorKind kind = t.stopped                                ? HttpErrorKind::stopped
                         : ended.code == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::timed_out
                                                                  : HttpErrorKind::transport;
    return fail(HttpError{
        kind, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(ended.code))});
  }
  if (!t.give_head()) return fail(HttpError{HttpErrorKind::stopped, "transfer stopped"});
  return std::move(t.head);
}

Result<HttpHead, HttpError> HttpClient::Impl::perform(
    const HttpRequest& req, const std::function<bool(const HttpHead&)>* on_head,
    const std::function<bool(std::string_view)>* on_data) {
  auto slot = acquire();
  if (!slot) return fail(HttpError{HttpErrorKind::transport, "cannot create a transfer handle"});
  Transfer t;
  t.easy = slot->easy;
  t.on_head = on_head;
  t.on_data = on_data;
  t.max_body = req.max_body;
  t.cancel = req.cancel.get();
  t.floor = req.low_speed ? req.low_speed : options.min_rate;
  if (req.timeout) {
    t.timeout = std::max(std::chrono::milliseconds(1), *req.timeout);
    t.deadline = Clock::now() + *t.timeout;
  }
  // The caller's credentials go only where libcurl would send them: to the
  // scheme, host name (case aside) and port of the request's own address.
  curl_slist* headers = request_headers(req, options.accept, true);
  curl_slist* anonymous = request_headers(req, options.accept, false);
  const auto origin = parts_of(req.url, false);
  const std::string range = req.range_from ? std::to_string(*req.range_from) + "-" : "";
  NameLookups& names = options.lookups ? *options.lookups : *NameLookups::global();

  // Redirects are followed here, hop by hop, so that every hop's names are
  // looked up like the first's; a request that starts on https stays there
  // (header_cb checks every Location).
  const bool from_https = scheme_of(req.url) == "https";
  std::string url = req.url;
  std::optional<Result<HttpHead, HttpError>> out;
  for (int hop = 0; !out; ++hop) {
    const auto hop_start = Clock::now();
    auto lookup_until = hop_start + options.connect_timeout;
    if (t.deadline) lookup_until = std::min(lookup_until, *t.deadline);
    const HopRoute route = route_of(url);
    auto resolved = look_up_names(route, names, req.lookup_for, lookup_until, t);
    if (!resolved) {
      out = fail(std::move(resolved).error());
      break;
    }
    // The connect limit covers the lookups too, as libcurl's own would.
    const auto looked_up =
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - hop_start);
    char errbuf[CURL_ERROR_SIZE] = {0};
    const Hop setup{url,
                    route,
                    same_origin(origin, parts_of(url, false)) ? headers : anonymous,
                    *resolved,
                    std::max(std::chrono::milliseconds(1), options.connect_timeout - looked_up),
                    range,
                    from_https,
                    errbuf};
    set_up_hop(slot->easy, req, setup, t);
    auto ended = drive(*slot, t, options.read_timeout);
    curl_slist_free_all(*resolved);
    out = hop_result(ended, t, errbuf, hop, url);
  }
  curl_slist_free_all(headers);
  curl_slist_free_all(anonymous);
  release(*slot);
  return std::move(*out);
}

Result<HttpResponse, HttpError> HttpClient::get(const HttpRequest& req) {
  std::string body;
  std::function<bool(std::string_view)> collect = [&body](std::string_view piece) {
    body.append(piece);
    return true;
  };
  auto head = impl_->perform(req, nullptr, &collect);
  if (!head) return fail(std::move(head).error());
  return HttpResponse{std::move(*head), std::move(body)};
}

Result<HttpHead, HttpError> HttpClient::get_streamed(
    const HttpRequest& req, const std::function<bool(const HttpHead&)>& on_head,
    const std::function<bool(std::string_view)>& on_data) {
  return impl_->perform(req, &on_head, &on_data);
}

Result<std::shared_ptr<HttpClient>, std::string> build_http_client() {
  return HttpClient::create();
}

HttpRequest& with_no_cache(HttpRequest& req) {
  req.headers.emplace_back("cache-control", "no-cache");
  return req;
}

}  // namespace net
}  // namespace vdm
