// The content feed as world status reads it (servers.worlds and
// servers.onlineUrl): every world of the list is read, in order, with the
// endpoint the pinger gets and the key the count table is searched by; the
// values copied into the status reply still write out as JSON.
#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"
#include "formats/feed_servers.hpp"

namespace {

constexpr std::string_view kBuiltin = "https://status.example.invalid/servers";

const nlohmann::json* member(const nlohmann::json& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto doc = vdm::parse_strict(fuzz::as_text(data, size));
  if (!doc) return 0;
  const nlohmann::json& feed = doc.value();
  vdm::FeedServers read = vdm::read_feed_servers(feed, kBuiltin);

  const nlohmann::json* servers = member(feed, "servers");
  const nlohmann::json* list = servers ? member(*servers, "worlds") : nullptr;
  const nlohmann::json* url = servers ? member(*servers, "onlineUrl") : nullptr;
  FUZZ_CHECK(
      read.onlineUrl == (url && url->is_string() ? url->get<std::string>() : std::string(kBuiltin)),
      "page address: " + read.onlineUrl);
  const std::size_t expected = list && list->is_array() ? list->size() : 0;
  FUZZ_CHECK(read.worlds.size() == expected, "world count " + std::to_string(read.worlds.size()));

  for (std::size_t i = 0; i < read.worlds.size(); ++i) {
    const auto& w = read.worlds[i];
    const nlohmann::json& src = (*list)[i];
    const std::string where = "world " + std::to_string(i);
    // The pinger: a host only from a text, a port only from a non-negative
    // integer (its low 16 bits).
    const nlohmann::json* host = member(src, "host");
    FUZZ_CHECK(w.endpoint.host == (host && host->is_string() ? host->get<std::string>() : ""),
               where + " host");
    const nlohmann::json* port = member(src, "port");
    if (w.endpoint.port != 0) {
      FUZZ_CHECK(port && (port->is_number_unsigned() ||
                          (port->is_number_integer() && port->get<std::int64_t>() > 0)),
                 where + " port from a non-integer");
      FUZZ_CHECK(port->get<std::uint64_t>() % 65536 == w.endpoint.port, where + " port bits");
    }
    if (port && port->is_number_unsigned() && port->get<std::uint64_t>() <= 65535)
      FUZZ_CHECK(w.endpoint.port == port->get<std::uint64_t>(), where + " port in range kept");
    // The copied values reach the page unchanged.
    for (auto [key, value] : {std::pair{"id", &w.id}, {"name", &w.name}, {"tag", &w.tag}}) {
      const nlohmann::json* v = member(src, key);
      FUZZ_CHECK(*value == (v ? *v : nlohmann::json()), where + " " + key + " copied");
    }
    nlohmann::json reply = {{"id", w.id}, {"name", w.name}, {"tag", w.tag}};
    std::string text = vdm::to_text(reply);
    FUZZ_CHECK(vdm::parse_strict(text).ok(), where + " reply does not read back: " + text);
    // The count-table key is lower-cased and valid UTF-8 like the table's.
    FUZZ_CHECK(vdm::valid_utf8(w.match_key), where + " key not UTF-8");
    FUZZ_CHECK(vdm::utf8_lower(w.match_key) == w.match_key, where + " key not lower-cased");
    if (!w.match_key.empty()) {
      const nlohmann::json* site = member(src, "siteName");
      const nlohmann::json* name = member(src, "name");
      FUZZ_CHECK((site && site->is_string()) || (name && name->is_string()),
                 where + " key from nothing");
    }
  }
  return 0;
}
