// Where a redirect leads, read as libcurl reads it. The client follows
// redirects itself, hop by hop (at most kMaxRedirects), never off https; the
// caller's credentials go only to hops of the request's own origin.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vdm {
inline namespace net {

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

}  // namespace net
}  // namespace vdm
