// The player-count table read from one page of the game's web site. Kept
// apart from the coroutine code of world status so that the scanner can be
// built and checked on its own.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

namespace vdm {
inline namespace formats {

// The page's world name (trimmed, lower-cased) → player count table.
using CountTable = std::map<std::string, std::uint64_t>;
// `page` must be valid UTF-8 (utf8_lossy makes it so).
CountTable build_count_table(std::string_view page);

}  // namespace formats
}  // namespace vdm
