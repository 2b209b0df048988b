// World status: a TCP ping of every world of the last feed plus the player
// counts read from one page of the game's web site.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

#include "formats/count_table.hpp"
#include "formats/feed_servers.hpp"
#include "net/http_client.hpp"
#include "services/content_feed.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace services {

struct WorldStatus {
  nlohmann::json id, name, tag;  // copied from the feed, null when absent
  bool online = false;
  std::optional<std::uint64_t> ping;     // milliseconds, only when online
  std::optional<std::uint64_t> players;  // the page's count for the world
};

struct StatusReply {
  std::vector<WorldStatus> worlds;
  std::optional<std::uint64_t> players;  // sum over the worlds that found a count
  nlohmann::json to_json()
      const;  // {"players", "worlds":[{"id","name","online","ping","players","tag"}]}
};

struct WorldStatusOptions {
  std::chrono::milliseconds page_timeout{8000};   // the whole page exchange
  // Name lookup and every connection attempt of all the call's pings.
  std::chrono::milliseconds ping_deadline{3000};
  std::string builtin_page_url = config::kStatusPageUrl;
  // Pings under way at once; the others wait for a turn within the deadline.
  std::size_t pings_in_flight = 64;
};

// status_get's operation, on a snapshot of `last`.
asio::awaitable<StatusReply> fetch_status(LastContent last, std::shared_ptr<HttpClient> http,
                                          WorldStatusOptions options = {});

// Milliseconds the name lookup and the first successful TCP connection took,
// or none when nothing connected within `deadline`. Nothing is sent. Names go
// to the system resolver on the lookup threads (net/name_lookup.hpp).
asio::awaitable<std::optional<std::uint64_t>> ping_world(
    std::string host, std::uint16_t port,
    std::chrono::milliseconds deadline = std::chrono::milliseconds(3000));

// Connects to each address in order until one accepts; true on success. The
// caller bounds it with a deadline.
asio::awaitable<bool> connect_any(const std::vector<asio::ip::tcp::endpoint>& endpoints);

}  // namespace services
}  // namespace vdm
