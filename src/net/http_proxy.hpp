// The proxy a request goes through, chosen from the environment by the
// launcher rather than by libcurl.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vdm {
inline namespace net {

// The proxy a request to `host` over `scheme` goes through, from the
// environment, as libcurl would choose it and one step further: the scheme's
// own variable (http_proxy, https_proxy) in lower case, else in upper case
// (libcurl leaves HTTP_PROXY out to keep CGI programs safe from a "Proxy:"
// request header; a launcher has no such reason), else all_proxy, ALL_PROXY;
// an empty value counts as unset. None when no_proxy (else NO_PROXY, an empty
// no_proxy counting as unset) names the host. The launcher decides here and
// hands libcurl the result, so that it knows which name a connection needs
// looked up.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host);

// Whether a no_proxy list names `host` (as an address gives it: an IPv6
// literal in brackets), exactly as libcurl 7.88 decides: the list "*" alone
// names every host; otherwise entries, split at commas and blanks, name a
// host equal to them or ending in "." and them (one trailing, then one
// leading "." of an entry dropped), case aside. Only for an IPv4 host is an
// entry an address, with an optional "/bits" (0 or none: the whole address);
// an IPv6 host is matched as a name, without its brackets.
bool no_proxy_names(std::string_view list, std::string_view host);

}  // namespace net
}  // namespace vdm
