#include "net/http_proxy.hpp"

#include <arpa/inet.h>

#include <cstdlib>

#include "base/text.hpp"
#include "net/http_internal.hpp"

namespace vdm {
inline namespace net {

namespace {

std::optional<std::string> env_value(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

std::string_view strip_brackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

bool is_ipv4(std::string_view text) {
  unsigned char buf[4];
  return inet_pton(AF_INET, std::string(text).c_str(), buf) == 1;
}

bool same_letters(std::string_view a, std::string_view b) { return ascii_lower(a) == ascii_lower(b); }

// An entry against a host name: the name itself or a name below it, one
// trailing and then one leading dot of the entry dropped.
bool entry_names_host(std::string_view entry, std::string_view name) {
  if (entry.back() == '.') entry.remove_suffix(1);
  if (!entry.empty() && entry.front() == '.') entry.remove_prefix(1);
  if (entry.size() == name.size()) return same_letters(entry, name);
  if (entry.size() > name.size()) return false;
  return name[name.size() - entry.size() - 1] == '.' &&
         same_letters(entry, name.substr(name.size() - entry.size()));
}

// An entry against an IPv4 host: an address, or a network with "/bits" read
// as atoi reads it; no bits, 0 or 32 compare the whole address.
bool entry_names_ipv4(std::string_view entry, std::string_view host) {
  if (entry.size() >= 128) return false;
  std::string network(entry);
  unsigned bits = 0;
  if (auto slash = network.find('/'); slash != std::string::npos) {
    bits = static_cast<unsigned>(std::atoi(network.c_str() + slash + 1));
    network.resize(slash);
  }
  if (bits > 32) return false;
  unsigned char h[4], n[4];
  if (inet_pton(AF_INET, std::string(host).c_str(), h) != 1 ||
      inet_pton(AF_INET, network.c_str(), n) != 1)
    return false;
  if (bits == 0) bits = 32;
  for (unsigned i = 0; i < bits; ++i) {
    const unsigned mask = 0x80u >> (i % 8);
    if ((n[i / 8] & mask) != (h[i / 8] & mask)) return false;
  }
  return true;
}

bool blank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

bool no_proxy_names(std::string_view list, std::string_view host) {
  if (host.empty() || list.empty()) return false;
  if (list == "*") return true;
  // libcurl holds an IPv6 literal without its brackets and matches it as a
  // name; a trailing dot of a name does not count.
  const bool ipv4 = host.front() != '[' && is_ipv4(host);
  std::string_view name = strip_brackets(host);
  if (!ipv4 && name.back() == '.') name.remove_suffix(1);
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && blank(list[i])) ++i;
    const std::size_t start = i;
    while (i < list.size() && !blank(list[i]) && list[i] != ',') ++i;
    const std::string_view entry = list.substr(start, i - start);
    if (!entry.empty() && (ipv4 ? entry_names_ipv4(entry, name) : entry_names_host(entry, name)))
      return true;
    // Blanks separate entries as commas do.
    while (i < list.size() && blank(list[i])) ++i;
    while (i < list.size() && list[i] == ',') ++i;
  }
  return false;
}

std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host) {
  std::optional<std::string> proxy;
  if (scheme == "http") proxy = env_value("http_proxy");
  if (scheme == "http" && !proxy) proxy = env_value("HTTP_PROXY");
  if (scheme == "https") proxy = env_value("https_proxy");
  if (scheme == "https" && !proxy) proxy = env_value("HTTPS_PROXY");
  if (!proxy) proxy = env_value("all_proxy");
  if (!proxy) proxy = env_value("ALL_PROXY");
  if (!proxy) return std::nullopt;
  // An empty no_proxy counts as unset, and NO_PROXY is read then.
  auto no_proxy = env_value("no_proxy");
  if (!no_proxy) no_proxy = env_value("NO_PROXY");
  if (no_proxy && no_proxy_names(*no_proxy, host)) return std::nullopt;
  return proxy;
}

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

}  // namespace net
}  // namespace vdm
