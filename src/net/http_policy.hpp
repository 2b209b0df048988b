// The rules of the HTTP client that need no transfer: schemes, the proxy
// libcurl would miss, status lines and reason phrases.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vdm {
inline namespace net {

// The scheme of an address, lower-cased ("https"); empty when it has none (a
// relative reference, which keeps the scheme of the address it is read
// against).
std::string scheme_of(std::string_view ref);

// The proxy a request to `host` over `scheme` goes through, from the
// environment, as libcurl would choose it and one step further: the scheme's
// own variable (http_proxy, https_proxy) in lower case, else in upper case
// (libcurl leaves HTTP_PROXY out to keep CGI programs safe from a "Proxy:"
// request header; a launcher has no such reason), else all_proxy, ALL_PROXY;
// an empty value counts as unset. None when no_proxy (else NO_PROXY) names
// the host. The launcher decides here and hands libcurl the result, so that it
// knows which name a connection needs looked up.
std::optional<std::string> proxy_for(std::string_view scheme, std::string_view host);

// Whether a no_proxy list names `host`: "*" names every host; otherwise the
// entries, split at commas and blanks, name a host equal to them or ending in
// "." and them (a leading "." of an entry is dropped), case aside; an entry
// that is an address, with or without a "/bits" prefix length, names the
// addresses in it.
bool no_proxy_names(std::string_view list, std::string_view host);

// The status code of a status line ("HTTP/1.1 302 Found" gives 302), 0 if none.
long status_of_line(std::string_view line);

}  // namespace net
}  // namespace vdm
