// Room an update run needs on the install folder's file system, and whether
// the file system has it. Sizes come from the manifest, where any 64-bit
// value is legal, so every sum stops at 2^64-1 instead of wrapping.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "base/fs.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

inline std::uint64_t add_saturating(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a
             ? std::numeric_limits<std::uint64_t>::max()
             : a + b;
}

struct RoomNeeded {
  std::uint64_t bytes = 0;  // every object and its decoded file side by side
  std::uint64_t files = 0;  // inodes: new files and folders, plus what is in flight
};

// For `workers` workers over `jobs`: bytes = sum of c + s; files = one per
// job, one per folder on the jobs' paths, a partial object and a temporary
// file per worker, and the parts folder.
RoomNeeded room_needed(const std::vector<FileEntry>& jobs, unsigned workers);
// The same for the entries of `list` at the positions `order` names.
RoomNeeded room_needed(const std::vector<FileEntry>& list, const std::vector<std::uint32_t>& order,
                       unsigned workers);

// The bytes with a 5 % margin, rounded up: an object and its decoded file
// stand side by side for a moment.
std::uint64_t with_margin(std::uint64_t bytes);

// "disk-space" when the bytes with their margin, or the files, exceed what is
// free ("espaco livre insuficiente (<free> < <bytes with margin>)"); none
// when it fits.
std::optional<GameError> room_shortfall(const RoomNeeded& needed, const FreeRoom& free);

}  // namespace engine
}  // namespace vdm
