// Unicode text helpers the core needs without a locale.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vdm {
inline namespace base {

// Unicode simple lower-casing of UTF-8 text (ASCII, Latin-1, Latin Extended,
// Greek, Cyrillic, Armenian, Georgian, fullwidth Latin and more). Malformed
// bytes become U+FFFD.
std::string utf8_lower(std::string_view text);

// ASCII letters lower-cased, every other byte kept: for protocol names
// (schemes, header names), which are ASCII by definition.
std::string ascii_lower(std::string_view text);

// Turns bytes that are not valid UTF-8 into U+FFFD, one for each maximal
// ill-formed subpart ("Nor\xE2\x82th" gives "Nor\uFFFDth"); the rest is kept.
std::string utf8_lossy(std::string_view bytes);

// Whether the text holds a control character (U+0000 to U+001F, U+007F to
// U+009F) or a Unicode white-space character (White_Space: spaces, line and
// paragraph separators). Malformed bytes count as neither.
bool has_control_or_space(std::string_view text);

// The value of a hexadecimal digit, either case; -1 for any other byte.
int hex_digit_value(char c);

// Every %XX of `text` decoded, every other byte kept (a plus stays a plus).
// None for a broken escape or an escaped NUL, which would end the text for
// any C reader after us.
std::optional<std::string> percent_decode(std::string_view text);

}  // namespace base
}  // namespace vdm
