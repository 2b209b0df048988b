// What the player-count scanner needs from world_status.hpp, without the
// coroutine parts this compiler cannot build. The scanner's own code is cut
// out of src/services/world_status.cpp by build.sh, unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <string>
#include <string_view>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/text.hpp"

namespace vdm {
using CountTable = std::map<std::string, std::uint64_t>;
CountTable build_count_table(std::string_view page);
}  // namespace vdm
