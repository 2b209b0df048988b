// What the HTTP client's own files share, for net/ only: the parts of an
// address a connection needs, how a hop goes out (its proxy and the names it
// needs looked up), which headers go to which host, and where a redirect
// leads.
#pragma once

#include <curl/curl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "net/http_client.hpp"

namespace vdm {
inline namespace net {

// The most redirects one exchange follows.
inline constexpr int kMaxRedirects = 10;

// The parts of an address a connection needs: scheme (lower case), host as
// looked up (punycode), port.
struct UrlParts {
  std::string scheme, host;
  std::uint16_t port = 0;
};

// A proxy takes libcurl's default proxy ports when it names none; any other
// address its scheme's port. (http_policy.cpp)
std::optional<UrlParts> parts_of(const std::string& url, bool proxy);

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

// The route of a hop to `url`, its proxy as proxy_for chooses it; no names
// when the address cannot be read (libcurl reports that). (http_proxy.cpp)
HopRoute route_of(const std::string& url);

// Whether two addresses are of one origin: scheme, host name (case aside)
// and port; an unreadable one is of none. (http_redirect.cpp)
bool same_origin(const std::optional<UrlParts>& a, const std::optional<UrlParts>& b);

// The request's own headers, and the client's Accept unless it names one;
// without the caller's credentials (Authorization, Cookie) unless
// `credentials`. (http_redirect.cpp)
curl_slist* request_headers(const HttpRequest& req, const std::string& accept, bool credentials);

// The next hop's address after a redirect from `from` to `location`; a
// transport failure when it cannot be read, refused when it would leave
// https. (http_redirect.cpp)
Result<std::string, HttpError> redirect_hop(const std::string& from, const std::string& location);

}  // namespace net
}  // namespace vdm
