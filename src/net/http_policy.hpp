// The rules of the HTTP client that need no transfer: schemes, the proxy
// libcurl would miss, redirect targets, status lines and reason phrases.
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

// The value of a "Location:" header line as libcurl reads it: the name
// matched without regard to case and with nothing before the colon, the
// value from its first non-space byte (white space includes \v and \f) to
// the end of the line, trailing white space dropped. None for any other line
// and for an empty value, which libcurl ignores.
std::optional<std::string> location_of_line(std::string_view line);

// The address a redirect leads to: `location` read against `base`, with
// spaces and bytes past ASCII percent-encoded, as libcurl follows it; the
// parser's text when it cannot be read.
std::optional<std::string> redirect_target(const std::string& base, const std::string& location,
                                           std::string* why);

// The status code of a status line ("HTTP/1.1 302 Found" gives 302), 0 if none.
long status_of_line(std::string_view line);

}  // namespace net
}  // namespace vdm
