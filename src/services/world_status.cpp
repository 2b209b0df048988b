#include "services/world_status.hpp"

#include <netdb.h>
#include <sys/socket.h>
#include <chrono>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>

#include "async/runtime.hpp"
#include "base/text.hpp"

namespace vdm::inline services {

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

// A status page larger than this once decoded is not read.
constexpr std::uint64_t kMaxPageBytes = 8 * 1024 * 1024;

PageResult fetch_counts(HttpClient& http, const std::string& url,
                        std::chrono::milliseconds timeout) {
  HttpRequest req;
  req.url = url;
  req.timeout = timeout;
  req.max_body = kMaxPageBytes;
  auto res = http.get(req);
  if (!res || res->head.status < 200 || res->head.status > 299) return {};
  return {build_count_table(utf8_lossy(res->body))};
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
  FeedServers servers = read_feed_servers(feed, options.builtin_page_url);
  const std::vector<FeedWorld>& worlds = servers.worlds;
  const std::string page_url = servers.onlineUrl;

  // 3. Every ping and the page request at once.
  using Ping = std::optional<std::uint64_t>;
  auto ex = co_await asio::this_coro::executor;
  std::vector<OneShot<Ping>> pings;
  pings.reserve(worlds.size());
  for (const auto& w : worlds) {
    pings.push_back(start<Ping>(
        ex, ping_world(w.endpoint.host, w.endpoint.port, options.ping_deadline), std::nullopt));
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
    st.id = w.id;
    st.name = w.name;
    st.tag = w.tag;
    if (table) {
      auto it = table->find(w.match_key);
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

}  // namespace vdm::inline services
