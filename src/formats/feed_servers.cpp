/*
 * Turns the content feed's JSON into the world list that world status uses: read_feed_servers
 * walks servers.worlds in order, filling each world's id, name and tag, its endpoint through
 * world_endpoint and its count-page key through match_key. Absent or mistyped fields give defaults
 * rather than an error, and the page address stays the built-in one unless onlineUrl is text.
 */
#include "formats/feed_servers.hpp"

#include "base/text.hpp"

namespace vdm {
inline namespace formats {
namespace {

// siteName wins over name, and a key that is present but not text falls through to the next, so
// {"siteName":1,"name":"Ab"} gives "ab".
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

WorldEndpoint world_endpoint(const nlohmann::json& world) {
  WorldEndpoint ep;
  if (!world.is_object()) return ep;
  if (auto h = world.find("host"); h != world.end() && h->is_string())
    ep.host = h->get<std::string>();
  // A non-negative integer written without fraction or exponent; values made
  // in memory may hold it as a signed integer.
  if (auto p = world.find("port"); p != world.end()) {
    // Masking keeps the low 16 bits, so port 65537 becomes 1; a negative or fractional port leaves
    // 0.
    if (p->is_number_unsigned())
      ep.port = static_cast<std::uint16_t>(p->get<std::uint64_t>() & 0xffff);
    else if (p->is_number_integer() && p->get<std::int64_t>() >= 0)
      ep.port = static_cast<std::uint16_t>(p->get<std::int64_t>() & 0xffff);
  }
  return ep;
}

FeedServers read_feed_servers(const nlohmann::json& feed, std::string_view builtin_page_url) {
  FeedServers out;
  out.onlineUrl = std::string(builtin_page_url);
  if (!feed.is_object()) return out;
  auto servers = feed.find("servers");
  if (servers == feed.end() || !servers->is_object()) return out;
  if (auto u = servers->find("onlineUrl"); u != servers->end() && u->is_string())
    out.onlineUrl = u->get<std::string>();
  auto list = servers->find("worlds");
  if (list == servers->end() || !list->is_array()) return out;
  out.worlds.reserve(list->size());
  for (const auto& w : *list) {
    FeedWorld world;
    world.id = copied(w, "id");
    world.name = copied(w, "name");
    world.tag = copied(w, "tag");
    world.endpoint = world_endpoint(w);
    world.match_key = match_key(w);
    out.worlds.push_back(std::move(world));
  }
  return out;
}

}  // namespace formats
}  // namespace vdm
