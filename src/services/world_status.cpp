#include "services/world_status.hpp"

#include <netdb.h>
#include <chrono>
#include <cstring>
#include <sys/socket.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <asio/experimental/awaitable_operators.hpp>

#include "platform/runtime.hpp"
#include "platform/text.hpp"

namespace vdm {
namespace {

// The web site's world list: a name in the "sv-name" block after its
// <small> label, then the count in bold inside the "sv-num" block.
constexpr const char* kCountPattern =
    R"((?s)class="sv-name">.*?</small>\s*([^<]*?)\s*</span>.*?class="sv-num"[^>]*>\s*<b>\s*([\d.]+)\s*</b>)";

// The pattern's fixed opening: every match starts at one of these.
constexpr std::string_view kEntryStart = R"(class="sv-name">)";

// Bounds for one match attempt, so that a page made to defeat the lazy loops
// ends the scan instead of holding a blocking thread for minutes.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kHeapLimitKiB = 64 * 1024;
// And for the whole scan of one page.
constexpr auto kScanTimeLimit = std::chrono::seconds(2);

// Unicode White_Space, as UTF-8 sequences beyond ASCII.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = white_space_len(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t n = white_space_len(s, start);
    if (n != e - start) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Dots are the site's thousands separators; anything else that is not a
// 64-bit decimal number reads as 0.
std::uint64_t parse_count(std::string_view text) {
  std::uint64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (c == '.') continue;
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Pcre() {
    pcre2_match_context_free(mctx);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
};

}  // namespace

CountTable build_count_table(std::string_view page) {
  CountTable table;
  Pcre re;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  re.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCountPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
  if (!re.code) return table;
  re.md = pcre2_match_data_create_from_pattern(re.code, nullptr);
  re.mctx = pcre2_match_context_create(nullptr);
  if (!re.md || !re.mctx) return table;
  pcre2_set_match_limit(re.mctx, kMatchLimit);
  pcre2_set_depth_limit(re.mctx, kDepthLimit);
  pcre2_set_heap_limit(re.mctx, kHeapLimitKiB);

  // The matches are found from the occurrences of the opening text, each
  // tried anchored. A match from a later occurrence would also be one from an
  // earlier occurrence (the lazy ".*?" after the opening can cover anything),
  // so the first occurrence that gives no match ends the scan: the walk costs
  // one attempt per match plus one, never one per occurrence.
  auto subject = reinterpret_cast<PCRE2_SPTR>(page.data());
  auto started = std::chrono::steady_clock::now();
  std::size_t offset = 0;
  for (;;) {
    std::size_t at = page.find(kEntryStart, offset);
    if (at == std::string_view::npos) break;
    if (std::chrono::steady_clock::now() - started > kScanTimeLimit) break;
    int rc = pcre2_match(re.code, subject, page.size(), at, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK,
                         re.md, re.mctx);
    if (rc < 0) break;  // no further match, or a limit reached
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(re.md);
    auto group = [&](int g) { return page.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]); };
    table[utf8_lower(trim_unicode(group(1)))] = parse_count(group(2));
    offset = ov[1];
  }
  return table;
}


nlohmann::json StatusReply::to_json() const {
  auto opt = [](const std::optional<std::uint64_t>& v) {
    return v ? nlohmann::json(*v) : nlohmann::json();
  };
  nlohmann::json list = nlohmann::json::array();
  for (const auto& w : worlds) {
    list.push_back({{"id", w.id},
                    {"name", w.name},
                    {"tag", w.tag},
                    {"online", w.online},
                    {"ping", opt(w.ping)},
                    {"players", opt(w.players)}});
  }
  return {{"players", opt(players)}, {"worlds", std::move(list)}};
}

WorldEndpoint world_endpoint(const nlohmann::json& world) {
  WorldEndpoint ep;
  if (!world.is_object()) return ep;
  if (auto h = world.find("host"); h != world.end() && h->is_string()) ep.host = h->get<std::string>();
  // A non-negative integer written without fraction or exponent; values made
  // in memory may hold it as a signed integer.
  if (auto p = world.find("port"); p != world.end()) {
    if (p->is_number_unsigned())
      ep.port = static_cast<std::uint16_t>(p->get<std::uint64_t>() & 0xffff);
    else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
      ep.port = static_cast<std::uint16_t>(p->get<std::int64_t>() & 0xffff);
  }
  return ep;
}

namespace {

using tcp = asio::ip::tcp;

// The system resolver's addresses in the order it gives them; empty on
// failure.
std::vector<tcp::endpoint> resolve_blocking(const std::string& host, std::uint16_t port) {
  std::vector<tcp::endpoint> out;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) return out;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
    tcp::endpoint ep;
    std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
    out.push_back(ep);
  }
  freeaddrinfo(res);
  return out;
}

asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host, std::uint16_t port) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  if (host.empty()) co_return std::vector<tcp::endpoint>{};  // names no machine: no lookup
  // A lookup still running when the deadline cancels this wait finishes on
  // the pool and its result is dropped. (Operations handed to coroutines are
  // named here, never temporaries: GCC 12 destroys a temporary inside a
  // co_await expression twice.)
  auto lookup = [host, port] { return resolve_blocking(host, port); };
  auto r = co_await run_blocking(std::move(lookup));
  if (!r) co_return std::vector<tcp::endpoint>{};
  co_return std::move(r.value());
}

asio::awaitable<bool> resolve_and_connect(std::string host, std::uint16_t port) {
  auto endpoints = co_await resolve(std::move(host), port);
  if (endpoints.empty()) co_return false;
  co_return co_await connect_any(endpoints);
}

// Starts `op` on `ex`; the channel's receive() gives its value.
template <class T>
OneShot<T> start(const asio::any_io_executor& ex, asio::awaitable<T> op, T on_failure) {
  OneShot<T> done;
  asio::co_spawn(ex, std::move(op), [done, on_failure](std::exception_ptr e, T v) {
    done.send(e ? on_failure : std::move(v));
  });
  return done;
}

struct PageResult {
  std::optional<CountTable> table;
};

PageResult fetch_counts(HttpClient& http, const std::string& url,
                        std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  auto res = http.get(req);
  if (!res || res->head.status < 200 || res->head.status > 299) return {};
  return {build_count_table(utf8_lossy(res->body))};
}

std::string match_key(const nlohmann::json& world) {
  if (!world.is_object()) return {};
  for (const char* k : {"siteName", "name"}) {
    auto it = world.find(k);
    if (it != world.end() && it->is_string()) return utf8_lower(it->get<std::string>());
  }
  return {};
}

nlohmann::json copied(const nlohmann::json& world, const char* key) {
  if (!world.is_object()) return nullptr;
  auto it = world.find(key);
  return it == world.end() ? nlohmann::json() : *it;
}

}  // namespace

asio::awaitable<bool> connect_any(const std::vector<tcp::endpoint>& endpoints) {
  auto ex = co_await asio::this_coro::executor;
  for (const auto& ep : endpoints) {
    tcp::socket sock(ex);
    asio::error_code ec;
    co_await sock.async_connect(ep, asio::redirect_error(asio::use_awaitable, ec));
    if (!ec) co_return true;  // closed at once: nothing is sent or read
  }
  co_return false;
}

asio::awaitable<std::optional<std::uint64_t>> ping_world(std::string host, std::uint16_t port,
                                                          std::chrono::milliseconds deadline) {
  auto started = std::chrono::steady_clock::now();
  auto attempt = resolve_and_connect(std::move(host), port);
  auto connected = co_await with_deadline(std::move(attempt), deadline);
  if (!connected || !*connected) co_return std::nullopt;
  auto elapsed = std::chrono::steady_clock::now() - started;
  co_return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<StatusReply> fetch_status(LastContent last, std::shared_ptr<HttpClient> http,
                                          WorldStatusOptions options) {
  // 1-2. Work on a copy; the lock is held only for it.
  nlohmann::json feed = last.snapshot();
  nlohmann::json worlds = nlohmann::json::array();
  std::string page_url = options.builtin_page_url;
  if (feed.is_object()) {
    auto servers = feed.find("servers");
    if (servers != feed.end() && servers->is_object()) {
      auto w = servers->find("worlds");
      if (w != servers->end() && w->is_array()) worlds = *w;
      auto u = servers->find("onlineUrl");
      if (u != servers->end() && u->is_string()) page_url = u->get<std::string>();
    }
  }

  // 3. Every ping and the page request at once.
  using Ping = std::optional<std::uint64_t>;
  auto ex = co_await asio::this_coro::executor;
  std::vector<OneShot<Ping>> pings;
  pings.reserve(worlds.size());
  for (const auto& w : worlds) {
    WorldEndpoint ep = world_endpoint(w);
    pings.push_back(start<Ping>(ex, ping_world(ep.host, ep.port, options.ping_deadline), std::nullopt));
  }
  std::optional<CountTable> table;
  if (!page_url.empty()) {
    auto fetch = [http, page_url, timeout = options.page_timeout] {
      return fetch_counts(*http, page_url, timeout);
    };
    auto page = co_await run_blocking(std::move(fetch));
    if (page) table = std::move(page->table);
  }

  // 4-5.
  StatusReply reply;
  std::uint64_t total = 0;
  bool found = false;
  for (std::size_t i = 0; i < worlds.size(); ++i) {
    const auto& w = worlds[i];
    WorldStatus st;
    st.id = copied(w, "id");
    st.name = copied(w, "name");
    st.tag = copied(w, "tag");
    if (table) {
      auto it = table->find(match_key(w));
      if (it != table->end()) {
        st.players = it->second;
        total = total > UINT64_MAX - it->second ? UINT64_MAX : total + it->second;
        found = true;
      }
    }
    st.ping = co_await pings[i].receive();
    st.online = st.ping.has_value();
    reply.worlds.push_back(std::move(st));
  }
  if (found) reply.players = total;
  co_return reply;
}

}  // namespace vdm
