// The rules of the HTTP client that need no transfer and belong to neither
// redirects nor proxies: schemes and status lines. Its source also holds the
// reason phrases (declared with the client) and the parts of an address
// (net/http_internal.hpp).
#pragma once

#include <string>
#include <string_view>

namespace vdm {
inline namespace net {

// The scheme of an address, lower-cased ("https"); empty when it has none (a
// relative reference, which keeps the scheme of the address it is read
// against).
std::string scheme_of(std::string_view ref);

// The status code of a status line ("HTTP/1.1 302 Found" gives 302), 0 if none.
long status_of_line(std::string_view line);

}  // namespace net
}  // namespace vdm
