#include "net/http_client.hpp"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <exception>
#include <mutex>

#include "base/text.hpp"
#include "net/http_policy.hpp"
#include "vdm/config.hpp"

namespace vdm::inline net {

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
      return len;
    }
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return len;
    std::string name = ascii_lower(trim(line.substr(0, colon)));
    std::string value(trim(line.substr(colon + 1)));
    if (name == "location" && !t->redirect_allowed(value)) return 0;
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

constexpr long kMaxIdleConnections = 32;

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

Result<HttpHead, HttpError> HttpClient::Impl::perform(
    const HttpRequest& req, const std::function<bool(const HttpHead&)>* on_head,
    const std::function<bool(std::string_view)>* on_data) {
  auto slot = acquire();
  if (!slot) return fail(HttpError{HttpErrorKind::transport, "cannot create a transfer handle"});
  CURL* e = slot->easy;
  Transfer t;
  t.easy = e;
  t.on_head = on_head;
  t.on_data = on_data;
  t.max_body = req.max_body;
  if (req.timeout) {
    t.timeout = std::max(std::chrono::milliseconds(1), *req.timeout);
    t.deadline = Clock::now() + *t.timeout;
  }
  char errbuf[CURL_ERROR_SIZE] = {0};

  curl_slist* headers = nullptr;
  bool has_accept = false;
  for (const auto& [k, v] : req.headers) {
    if (ascii_lower(k) == "accept") has_accept = true;
    headers = curl_slist_append(headers, (k + ": " + v).c_str());
  }
  if (!has_accept && !options.accept.empty())
    headers = curl_slist_append(headers, ("Accept: " + options.accept).c_str());

  curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, share);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_USERAGENT, options.user_agent.c_str());
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(options.connect_timeout.count()));
  if (t.timeout) curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(t.timeout->count()));
  if (req.low_speed) {
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, req.low_speed->bytes_per_second);
    curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(req.low_speed->window.count()));
  }
  const std::string proxy = upper_case_http_proxy(req.url);
  if (!proxy.empty()) curl_easy_setopt(e, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, static_cast<long>(options.idle_keep.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, static_cast<long>(options.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, static_cast<long>(options.tcp_keepalive.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!options.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, options.ca_file.c_str());
  // Only the web's own schemes, for the first address and for redirects; a
  // request that starts on https stays there (header_cb checks every hop).
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR,
                   scheme_of(req.url) == "https" ? "https" : "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, 128L * 1024);
  if (req.decode_content) curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "gzip,br");
  std::string range;
  if (req.range_from) {
    range = std::to_string(*req.range_from) + "-";
    curl_easy_setopt(e, CURLOPT_RANGE, range.c_str());
  }
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &header_cb);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &write_cb);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e, CURLOPT_PREREQFUNCTION, &prereq_cb);
  curl_easy_setopt(e, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &xferinfo_cb);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);

  const auto read_timeout = options.read_timeout;
  bool read_timed_out = false;
  CURLcode code = CURLE_OK;
  CURLMcode mc = curl_multi_add_handle(slot->multi, e);
  if (mc == CURLM_OK) {
    for (;;) {
      int running = 0;
      mc = curl_multi_perform(slot->multi, &running);
      if (mc != CURLM_OK || running == 0) break;
      auto wait = std::chrono::milliseconds(1000);
      if (t.past_deadline()) break;
      if (t.deadline)
        wait = std::min(wait,
                        std::chrono::ceil<std::chrono::milliseconds>(*t.deadline - Clock::now()));
      if (t.connected) {
        const auto idle_for =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t.last_data);
        if (idle_for >= read_timeout) {
          read_timed_out = true;
          break;
        }
        wait = std::min(wait, read_timeout - idle_for + std::chrono::milliseconds(1));
      }
      mc = curl_multi_poll(slot->multi, nullptr, 0, static_cast<int>(wait.count()), nullptr);
      if (mc != CURLM_OK) break;
    }
    if (mc == CURLM_OK && !read_timed_out && !t.failure) {
      int left = 0;
      code = CURLE_OK;
      while (CURLMsg* msg = curl_multi_info_read(slot->multi, &left))
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) code = msg->data.result;
    }
    curl_multi_remove_handle(slot->multi, e);
  }
  curl_slist_free_all(headers);

  Result<HttpHead, HttpError> out = HttpHead{};
  if (mc != CURLM_OK) {
    out = fail(HttpError{HttpErrorKind::transport, curl_multi_strerror(mc)});
  } else if (t.failure) {
    out = fail(std::move(*t.failure));
  } else if (read_timed_out) {
    out = fail(HttpError{HttpErrorKind::timed_out,
                         std::string(curl_easy_strerror(CURLE_OPERATION_TIMEDOUT)) +
                             ": no data received for " + std::to_string(read_timeout.count()) +
                             " milliseconds"});
  } else if (code != CURLE_OK) {
    HttpErrorKind kind = t.stopped                          ? HttpErrorKind::stopped
                         : code == CURLE_OPERATION_TIMEDOUT ? HttpErrorKind::timed_out
                                                            : HttpErrorKind::transport;
    out = fail(
        HttpError{kind, errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(code))});
  } else if (!t.give_head()) {
    out = fail(HttpError{HttpErrorKind::stopped, "transfer stopped"});
  } else {
    out = std::move(t.head);
  }
  release(*slot);
  return out;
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

}  // namespace vdm::inline net
