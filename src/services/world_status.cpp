#include "services/world_status.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include <asio/experimental/awaitable_operators.hpp>

#include "async/runtime.hpp"
#include "base/text.hpp"
#include "net/name_lookup.hpp"

namespace vdm {
inline namespace services {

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

using Clock = std::chrono::steady_clock;

// A lookup on the launcher's lookup threads, awaited here; no endpoints when
// it fails, was refused or is still queued at the deadline.
asio::awaitable<std::vector<tcp::endpoint>> lookup_host(std::string host, std::uint16_t port,
                                                        Clock::time_point deadline) {
  OneShot<std::vector<tcp::endpoint>> done;
  auto answer = [done](LookupResult r) {
    std::vector<tcp::endpoint> endpoints;
    if (r)
      for (const HostAddress& a : *r) {
        tcp::endpoint ep;
        std::memcpy(ep.data(), &a.storage, a.length);
        endpoints.push_back(ep);
      }
    done.send(std::move(endpoints));
  };
  NameLookups::global()->submit(LookupPurpose::world_pings, std::move(host), port, deadline,
                                std::move(answer));
  // (Named, never a temporary inside co_await: GCC 12 destroys those twice.)
  auto received = done.receive();
  co_return co_await std::move(received);
}

asio::awaitable<std::vector<tcp::endpoint>> resolve(std::string host, std::uint16_t port,
                                                    Clock::time_point deadline) {
  asio::error_code ec;
  auto addr = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(addr, port)};
  if (host.empty()) co_return std::vector<tcp::endpoint>{};  // names no machine: no lookup
  // On the lookup threads, not the blocking pool: a stalled resolver must not
  // hold up transfers. (Operations handed to coroutines are named here, never
  // temporaries: GCC 12 destroys a temporary inside a co_await expression
  // twice.)
  auto lookup = lookup_host(std::move(host), port, deadline);
  co_return co_await std::move(lookup);
}

asio::awaitable<bool> resolve_and_connect(std::string host, std::uint16_t port,
                                          Clock::time_point deadline) {
  auto endpoints = co_await resolve(std::move(host), port, deadline);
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

// One call's pings: at most `pings_in_flight` at a time, so that a feed with
// thousands of worlds neither runs out of descriptors nor keeps others from
// theirs, and all of them inside the one deadline of the call.
struct PingRound {
  std::vector<WorldEndpoint> endpoints;
  Clock::time_point deadline;
  std::vector<std::optional<std::uint64_t>> results;  // by world; none: offline
  std::atomic<std::size_t> next{0};
};

// One of the round's pingers: takes the next world until none is left. A
// world whose turn comes after the deadline is offline without a try.
asio::awaitable<Unit> ping_in_turn(std::shared_ptr<PingRound> round) {
  for (;;) {
    std::size_t i = round->next.fetch_add(1);
    if (i >= round->endpoints.size()) co_return Unit{};
    auto left = std::chrono::ceil<std::chrono::milliseconds>(round->deadline - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) continue;
    const WorldEndpoint& ep = round->endpoints[i];
    auto ping = ping_world(ep.host, ep.port, left);
    round->results[i] = co_await std::move(ping);
  }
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
  req.lookup_for = LookupPurpose::status_page;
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
  auto started = Clock::now();
  auto attempt = resolve_and_connect(std::move(host), port, started + deadline);
  auto connected = co_await with_deadline(std::move(attempt), deadline);
  if (!connected || !*connected) co_return std::nullopt;
  auto elapsed = Clock::now() - started;
  co_return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
}

asio::awaitable<StatusReply> fetch_status(LastContent last, std::shared_ptr<HttpClient> http,
                                          WorldStatusOptions options) {
  // Work on a copy; the lock is held only for it.
  nlohmann::json feed = last.snapshot();
  FeedServers servers = read_feed_servers(feed, options.builtin_page_url);
  const std::vector<FeedWorld>& worlds = servers.worlds;
  const std::string page_url = servers.onlineUrl;

  // The pings and the page request at once.
  auto ex = co_await asio::this_coro::executor;
  auto round = std::make_shared<PingRound>();
  round->deadline = Clock::now() + options.ping_deadline;
  round->results.resize(worlds.size());
  for (const auto& w : worlds) round->endpoints.push_back(w.endpoint);
  std::vector<OneShot<Unit>> pingers;
  std::size_t pinger_count = std::min(options.pings_in_flight, worlds.size());
  for (std::size_t i = 0; i < pinger_count; ++i)
    pingers.push_back(start<Unit>(ex, ping_in_turn(round), Unit{}));
  std::optional<CountTable> table;
  if (!page_url.empty()) {
    auto fetch = [http, page_url, timeout = options.page_timeout] {
      return fetch_counts(*http, page_url, timeout);
    };
    auto page = co_await run_blocking(std::move(fetch));
    if (page) table = std::move(page->table);
  }

  for (const auto& p : pingers) co_await p.receive();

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
    st.ping = round->results[i];
    st.online = st.ping.has_value();
    reply.worlds.push_back(std::move(st));
  }
  if (found) reply.players = total;
  co_return reply;
}

}  // namespace services
}  // namespace vdm
