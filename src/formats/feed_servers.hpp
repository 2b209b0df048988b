// What world status reads from the content feed: the "servers" block's world
// list and the address of the player-count page. Plain code, free of the
// coroutine runtime, so the reading can be checked on its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace vdm {
inline namespace formats {

// `host` and `port` of one element of the feed's world list: text host
// (otherwise empty), the low 16 bits of a non-negative JSON integer port
// (otherwise 0).
struct WorldEndpoint {
  std::string host;
  std::uint16_t port = 0;
};
WorldEndpoint world_endpoint(const nlohmann::json& world);

// One element of the world list, as the status reply and the pinger use it.
// Elements that are not objects still count: they read as nameless worlds
// with no endpoint.
struct FeedWorld {
  nlohmann::json id, name, tag;  // copied from the feed, null when absent
  WorldEndpoint endpoint;
  // The name the count page uses: "siteName", else "name", lower-cased;
  // empty when neither is text.
  std::string match_key;
};

struct FeedServers {
  std::vector<FeedWorld> worlds;  // servers.worlds, in the feed's order
  // servers.onlineUrl when it is text (an empty text means no page),
  // otherwise the built-in page.
  std::string onlineUrl;
};

FeedServers read_feed_servers(const nlohmann::json& feed, std::string_view builtin_page_url);

}  // namespace formats
}  // namespace vdm
