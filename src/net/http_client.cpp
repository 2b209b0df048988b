#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <exception>
#include <mutex>

#include "base/text.hpp"
#include "net/http_policy.hpp"
#include "net/name_lookup.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace net {

namespace {

using Clock = std::chrono::steady_clock;

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

struct CurlGlobal {
  CURLcode code = CURLE_OK;
};

const CurlGlobal& curl_global() {
  static std::once_flag once;
  static CurlGlobal g;
  std::call_once(once, [] { g.code = curl_global_init(CURL_GLOBAL_DEFAULT); });
  return g;
}

// One transfer's state, seen by the libcurl callbacks. No exception leaves a
// callback: each one catches, keeps the failure here and asks libcurl to
// stop, and perform() reports it.
struct Transfer {
  const std::function<bool(const HttpHead&)>* on_head = nullptr;
  const std::function<bool(std::string_view)>* on_data = nullptr;
  HttpHead head;
  bool head_given = false;
  bool stopped = false;
  bool connected = false;       // the request is on the wire; the read clock runs
  Clock::time_point last_data;  // last byte (head or body) received
  curl_off_t last_dlnow = 0;
  CURL* easy = nullptr;
  std::optional<Clock::time_point> deadline;
  std::optional<std::chrono::milliseconds> timeout;
  std::optional<std::uint64_t> max_body;
  std::uint64_t body_bytes = 0;
  long line_status = 0;              // status of the response whose head is arriving
  bool redirecting = false;          // that response is a redirect: its body is not ours
  bool resolver_allowed = false;     // libcurl may start a lookup of its own (an IPv6 literal)
  std::optional<HttpError> failure;  // why a callback ended the transfer

  void fail_with(HttpErrorKind kind, std::string text) {
    if (!failure) failure = HttpError{kind, std::move(text)};
  }

  bool past_deadline() {
    if (!deadline || Clock::now() < *deadline) return false;
    fail_with(HttpErrorKind::timed_out,
              "Operation timed out after " + std::to_string(timeout->count()) + " milliseconds");
    return true;
  }

  // The head goes out with the first body byte (or at the end), when the
  // status and the headers collected since the last status line are those of
  // the final response, after any redirects and interim answers.
  bool give_head() {
    if (head_given) return !stopped;
    head_given = true;
    long status = 0;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    head.status = status;
    head.reason = reason_phrase(status);
    if (on_head && *on_head && !(*on_head)(head)) stopped = true;
    return !stopped;
  }

  // A redirect from an https address to one of another scheme is refused
  // before libcurl follows it.
  bool redirect_allowed(std::string_view location) {
    if (line_status < 300 || line_status > 399) return true;
    char* current = nullptr;
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &current);
    if (!current || scheme_of(current) != "https") return true;
    const std::string scheme = scheme_of(location);
    if (scheme.empty() || scheme == "https") return true;
    fail_with(HttpErrorKind::refused,
              "refused a redirect from https to " + scheme + ": " + std::string(location));
    return false;
  }
};

size_t header_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    t->last_data = Clock::now();
    if (t->past_deadline()) return 0;
    if (t->head_given) return len;  // trailers
    std::string_view line(data, len);
    if (line.substr(0, 5) == "HTTP/") {
      t->head.headers.clear();
      t->line_status = status_of_line(line);
      t->redirecting = false;
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "location" && !t->redirect_allowed(value)) return 0;
    if (name == "location" && t->line_status >= 300 && t->line_status <= 399) t->redirecting = true;
    t->head.headers.emplace_back(std::move(name), std::move(value));
    return len;
  } catch (const std::exception& e) {
    t->fail_with(HttpErrorKind::transport, e.what());
  } catch (...) {
    t->fail_with(HttpErrorKind::transport, "the response head could not be read");
  }
  return 0;
}

size_t write_cb(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  try {
    t->last_data = Clock::now();
    if (t->past_deadline()) return CURL_WRITEFUNC_ERROR;
    if (t->redirecting) return len;  // the next hop's body is the one handed over
    if (!t->give_head()) return CURL_WRITEFUNC_ERROR;
    if (len == 0) return 0;
    if (t->max_body && len > *t->max_body - t->body_bytes) {
      t->fail_with(HttpErrorKind::too_large,
                   "the body is larger than " + std::to_string(*t->max_body) + " bytes");
      return CURL_WRITEFUNC_ERROR;
    }
    t->body_bytes += len;
    if (t->on_data && *t->on_data && !(*t->on_data)(std::string_view(data, len))) {
      t->stopped = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  } catch (const std::exception& e) {
    t->fail_with(HttpErrorKind::transport, e.what());
  } catch (...) {
    t->fail_with(HttpErrorKind::transport, "the body could not be taken");
  }
  return CURL_WRITEFUNC_ERROR;
}

int prereq_cb(void* user, char*, char*, int, int) {
  auto* t = static_cast<Transfer*>(user);
  t->connected = true;
  t->last_data = Clock::now();
  return CURL_PREREQFUNC_OK;
}

int xferinfo_cb(void* user, curl_off_t, curl_off_t dlnow, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // Raw bytes that the decoder is still holding back count as data too.
  if (dlnow != t->last_dlnow) {
    t->last_dlnow = dlnow;
    t->last_data = Clock::now();
  }
  return t->past_deadline() ? 1 : 0;
}

// Every name libcurl needs is looked up beforehand on the launcher's lookup
// threads and handed to it (CURLOPT_RESOLVE), so a lookup of its own means a
// name was missed: refused, rather than left to a resolver thread that a
// stuck name server would hold, and the transfer with it, past every limit.
int resolver_start_cb(void*, void*, void* user) {
  return static_cast<Transfer*>(user)->resolver_allowed ? 0 : 1;
}

constexpr long kMaxIdleConnections = 32;
constexpr int kMaxRedirects = 10;

// The parts of an address a connection needs: scheme (lower case), host as
// looked up (punycode), port.
struct UrlParts {
  std::string scheme, host;
  std::uint16_t port = 0;
};

// A proxy takes libcurl's default proxy ports when it names none; any other
// address its scheme's port.
std::optional<UrlParts> parts_of(const std::string& url, bool proxy) {
  CURLU* u = curl_url();
  if (!u) return std::nullopt;
  std::optional<UrlParts> out;
  char *scheme = nullptr, *host = nullptr, *port = nullptr;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), proxy ? CURLU_NON_SUPPORT_SCHEME : 0) ==
          CURLUE_OK &&
      curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
      curl_url_get(u, CURLUPART_HOST, &host, CURLU_PUNYCODE) == CURLUE_OK) {
    UrlParts parts{ascii_lower(scheme), host, 0};
    CURLUcode got = curl_url_get(u, CURLUPART_PORT, &port, proxy ? 0 : CURLU_DEFAULT_PORT);
    long p = got == CURLUE_OK ? std::strtol(port, nullptr, 10) : 0;
    if (got == CURLUE_NO_PORT && proxy) p = parts.scheme == "https" ? 443 : 1080;
    if (p > 0 && p <= 65535) {
      parts.port = static_cast<std::uint16_t>(p);
      out = std::move(parts);
    }
  }
  curl_free(scheme);
  curl_free(host);
  curl_free(port);
  curl_url_cleanup(u);
  return out;
}

// One name a hop's connection needs, and what it is to libcurl.
struct NeededName {
  UrlParts where;
  bool proxy = false;
};

// How one hop goes out: its proxy ("" for none) and the names to look up.
struct HopRoute {
  std::string proxy;
  std::vector<NeededName> names;
};

HopRoute route_of(const std::string& url) {
  HopRoute route;
  auto target = parts_of(url, false);
  if (!target) return route;  // libcurl reports the bad address itself
  auto proxy = proxy_for(target->scheme, target->host);
  if (proxy) {
    route.proxy = *proxy;
    // A proxy written without a scheme is an http one.
    auto p = parts_of(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy, true);
    if (p && !p->host.empty()) {
      route.names.push_back({*p, true});
      // A SOCKS proxy without "a" or "h" is handed an address, looked up here.
      if (p->scheme == "socks4" || p->scheme == "socks5") route.names.push_back({*target, false});
    }
  } else if (!target->host.empty()) {
    route.names.push_back({*target, false});
  }
  return route;
}

std::string resolve_entry(const UrlParts& where, const std::vector<HostAddress>& addresses) {
  std::string entry = where.host + ":" + std::to_string(where.port) + ":";
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    if (i) entry += ',';
    const std::string text = addresses[i].text();
    entry += addresses[i].family() == AF_INET6 ? "[" + text + "]" : text;
  }
  return entry;
}

// An easy handle with a multi handle of its own: driving the transfer through
// the multi interface lets the per-read timeout be checked at any resolution.
struct Slot {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
};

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
    // The shared cache is trimmed to the limit of the multi handle a transfer
    // ends on; the default (four per easy handle) would close the idle
    // connections of parallel workers.
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, kMaxIdleConnections);
    return s;
  }

  void release(Slot s) {
    curl_easy_reset(s.easy);
    std::lock_guard lock(pool_mu);
    idle.push_back(s);
  }

  Result<HttpHead, HttpError> perform(const HttpRequest& req,
                                      const std::function<bool(const HttpHead&)>* on_head,
                                      const std::function<bool(std::string_view)>* on_data);

  // How one hop's transfer ended.
  struct Ended {
    CURLMcode mc = CURLM_OK;
    CURLcode code = CURLE_OK;
    bool read_timed_out = false;
  };
  // Runs the transfer set up on `slot` to its end, watching the per-read and
  // whole-exchange limits.
  Ended drive(Slot& slot, Transfer& t);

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
  for (curl_lock_data d : {CURL_LOCK_DATA_CONNECT, CURL_LOCK_DATA_DNS, CURL_LOCK_DATA_SSL_SESSION})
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

namespace {

// The request's own headers, and the client's Accept unless it names one.
curl_slist* request_headers(const HttpRequest& req, const std::string& accept) {
  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    if (ascii_lower(k) == "accept") has_accept = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (!has_accept && !accept.empty())
    headers = curl_slist_append(headers, ("Accept: " + accept).c_str());
  return headers;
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
  if (req.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed->window.count()));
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
  t.redirecting = false;
  t.last_dlnow = 0;
}

std::optional<Result<HttpHead, HttpError>> HttpClient::Impl::hop_result(const Ended& ended,
                                                                        Transfer& t,
                                                                        const char* errbuf, int hop,
                                                                        std::string& url) {
  if (ended.mc != CURLM_OK)
    return fail(HttpError{HttpErrorKind::transport, curl_multi_strerror(ended.mc)});
  if (t.failure) return fail(std::move(*t.failure));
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
  if (char* next = nullptr; t.redirecting &&
                            curl_easy_getinfo(t.easy, CURLINFO_REDIRECT_URL, &next) == CURLE_OK &&
                            next) {
    if (hop >= kMaxRedirects)
      return fail(HttpError{HttpErrorKind::transport,
                            "Maximum (" + std::to_string(kMaxRedirects) + ") redirects followed"});
    url = next;
    return std::nullopt;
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
  if (req.timeout) {
    t.timeout = std::max(std::chrono::milliseconds(1), *req.timeout);
    t.deadline = Clock::now() + *t.timeout;
  }
  curl_slist* headers = request_headers(req, options.accept);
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
                    headers,
                    *resolved,
                    std::max(std::chrono::milliseconds(1), options.connect_timeout - looked_up),
                    range,
                    from_https,
                    errbuf};
    set_up_hop(slot->easy, req, setup, t);
    auto ended = drive(*slot, t);
    curl_slist_free_all(*resolved);
    out = hop_result(ended, t, errbuf, hop, url);
  }
  curl_slist_free_all(headers);
  release(*slot);
  return std::move(*out);
}

HttpClient::Impl::Ended HttpClient::Impl::drive(Slot& slot, Transfer& t) {
  Ended ended;
  CURL* e = slot.easy;
  const auto read_timeout = options.read_timeout;
  ended.mc = curl_multi_add_handle(slot.multi, e);
  if (ended.mc != CURLM_OK) return ended;
  for (;;) {
    int running = 0;
    ended.mc = curl_multi_perform(slot.multi, &running);
    if (ended.mc != CURLM_OK || running == 0) break;
    auto wait = std::chrono::milliseconds(1000);
    if (t.past_deadline()) break;
    if (t.deadline)
      wait =
          std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Clock::now()));
    if (t.connected) {
      const auto idle_for =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_data);
      if (idle_for >= read_timeout) {
        ended.read_timed_out = true;
        break;
      }
      wait = std::min(wait, read_timeout - idle_for + std::chrono::milliseconds(1));
    }
    ended.mc = curl_multi_poll(slot.multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
    if (ended.mc != CURLM_OK) break;
  }
  if (ended.mc == CURLM_OK && !ended.read_timed_out && !t.failure) {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(slot.multi, &left))
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) ended.code = msg->data.result;
  }
  curl_multi_remove_handle(slot.multi, e);
  return ended;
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
