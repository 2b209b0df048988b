// The rules of the HTTP client that need no transfer: schemes, the proxy
// libcurl would miss, status lines and reason phrases.
#pragma once

#include <string>
#include <string_view>

namespace vdm::inline net {

// The scheme of an address, lower-cased ("https"); empty when it has none (a
// relative reference, which keeps the scheme of the address it is read
// against).
std::string scheme_of(std::string_view ref);

// libcurl reads only the lower-case http_proxy for http addresses (the upper
// case is left out to keep CGI programs safe from a "Proxy:" request header);
// every other proxy variable it reads in either case, no_proxy/NO_PROXY also
// for a proxy given to it. This is HTTP_PROXY for an http address when
// http_proxy is not set, else empty.
std::string upper_case_http_proxy(std::string_view url);

// The status code of a status line ("HTTP/1.1 302 Found" gives 302), 0 if none.
long status_of_line(std::string_view line);

}  // namespace vdm::inline net
