// Unicode text helpers the core needs without a locale.
#pragma once

#include <string>
#include <string_view>

namespace vdm::inline base {

// Unicode simple lower-casing of UTF-8 text (ASCII, Latin-1, Latin Extended,
// Greek, Cyrillic, Armenian, Georgian, fullwidth Latin and more). Malformed
// bytes become U+FFFD.
std::string utf8_lower(std::string_view text);

// Turns bytes that are not valid UTF-8 into U+FFFD, the rest is kept.
std::string utf8_lossy(std::string_view bytes);

}  // namespace vdm::inline base
