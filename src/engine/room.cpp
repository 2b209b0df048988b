/*
 * Works out the bytes and inodes an update run needs and holds them against the free room. Both
 * room_needed overloads feed room_of through an accessor lambda; room_shortfall then checks the
 * bytes with their margin first, and the file count only when the file system reports one.
 */
#include "engine/room.hpp"

#include <string>
#include <string_view>
#include <unordered_set>

namespace vdm {
inline namespace engine {

namespace {

template <class EachJob>
RoomNeeded room_of(std::size_t count, unsigned workers, EachJob&& each_job) {
  RoomNeeded n;
  std::unordered_set<std::string> folders;
  for (std::size_t i = 0; i < count; ++i) {
    const FileEntry& j = each_job(i);
    n.bytes = add_saturating(n.bytes, add_saturating(j.c, j.s));
    auto key = release_key(j.p);
    if (!key) continue;
    // Each proper prefix ending before a slash is one folder: "a/b/c.dat" adds "a" and "a/b". The
    // set counts a folder shared by several jobs once. An entry with no release key still adds its
    // bytes but no folders.
    for (std::size_t slash = key->find('/'); slash != std::string::npos;
         slash = key->find('/', slash + 1))
      folders.insert(key->substr(0, slash));
  }
  n.files = count + folders.size() + 2ull * workers + 1;
  return n;
}

}  // namespace

RoomNeeded room_needed(const std::vector<FileEntry>& jobs, unsigned workers) {
  return room_of(jobs.size(), workers, [&](std::size_t i) -> const FileEntry& { return jobs[i]; });
}

RoomNeeded room_needed(const std::vector<FileEntry>& list, const std::vector<std::uint32_t>& order,
                       unsigned workers) {
  return room_of(order.size(), workers,
                 [&](std::size_t i) -> const FileEntry& { return list[order[i]]; });
}

std::uint64_t with_margin(std::uint64_t bytes) {
  // Adds bytes/20 rounded up: 41 gives 2, plus 1 for the remainder, so 44.
  return add_saturating(bytes, bytes / 20 + (bytes % 20 != 0 ? 1 : 0));
}

std::optional<GameError> room_shortfall(const RoomNeeded& needed, const FreeRoom& free) {
  // The message names the very figure the free space was held against.
  const std::uint64_t asked = with_margin(needed.bytes);
  if (asked > free.bytes)
    return game_error(ErrorCode::disk_space, "espaco livre insuficiente (" +
                                                 std::to_string(free.bytes) + " < " +
                                                 std::to_string(asked) + ")");
  // With no file limit known, only the bytes are judged. A byte shortfall is reported before a
  // file shortfall.
  if (free.files && needed.files > *free.files)
    return game_error(ErrorCode::disk_space, "espaco livre insuficiente (" +
                                                 std::to_string(*free.files) + " < " +
                                                 std::to_string(needed.files) + " arquivos)");
  return std::nullopt;
}

}  // namespace engine
}  // namespace vdm
