#include "engine/placed_files.hpp"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "base/beneath_files.hpp"

namespace vdm {
inline namespace engine {
namespace {

std::int64_t nanoseconds(const struct timespec& t) {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// The installed file at `key` as it stands beneath the held folder, no link
// followed on the way or at its name.
std::optional<struct stat> stat_installed(const Beneath& install_dir, const std::string& key) {
  auto [parent, name] = split_last(key);
  auto folder = install_dir.folder(parent, false);
  if (!folder) return std::nullopt;
  auto st = folder->stat(name);
  if (!st || !S_ISREG(st->st_mode)) return std::nullopt;
  return st;
}

}  // namespace

std::uint64_t text_hash(const std::string& text) { return std::hash<std::string>{}(text); }

PlacedFile placed_file(const struct stat& st, const std::string& h) {
  return PlacedFile{.h_hash = text_hash(h),
                    .dev = static_cast<std::uint64_t>(st.st_dev),
                    .ino = static_cast<std::uint64_t>(st.st_ino),
                    .size = static_cast<std::uint64_t>(st.st_size),
                    .mtime_ns = nanoseconds(st.st_mtim),
                    .ctime_ns = nanoseconds(st.st_ctim)};
}

void hand_back_placed(GameContext& ctx, PlacedFiles placed) {
  std::lock_guard lk(ctx.placed_mu);
  placed.merge(ctx.placed_files);  // what another run handed back meanwhile stays too
  ctx.placed_files = std::move(placed);
}

// The run's list as the context keeps it; a later entry for a path wins.
void hand_back_placed(GameContext& ctx,
                      const std::vector<std::pair<std::uint64_t, PlacedFile>>& placed) {
  PlacedFiles map;
  map.reserve(placed.size());
  for (const auto& [hash, file] : placed) map.insert_or_assign(hash, file);
  hand_back_placed(ctx, std::move(map));
}

// Jobs whose file an earlier run of this pending list put in place, and
// which is still that file: fetching them again would only repeat the work.
// They count as done from the start. Blocking.
std::vector<std::uint32_t> skip_placed_jobs(UpdateRun& run, std::vector<std::uint32_t> jobs,
                                            const PlacedFiles& earlier, std::int64_t& held) {
  if (earlier.empty()) return jobs;
  std::vector<std::uint32_t> left;
  left.reserve(jobs.size());
  for (std::uint32_t at : jobs) {
    const FileEntry& j = (*run.list)[at];
    auto key = release_key(j.p);
    auto it = key ? earlier.find(text_hash(*key)) : earlier.end();
    std::optional<struct stat> st;
    if (it != earlier.end()) st = stat_installed(run.folders->root(), *key);
    if (!st || placed_file(*st, j.h) != it->second) {
      left.push_back(at);
      continue;
    }
    run.placed.emplace_back(it->first, it->second);
    held += static_cast<std::int64_t>(std::min<std::uint64_t>(j.c, INT64_MAX));
    run.files_done += 1;
  }
  return left;
}

// Files earlier runs of this pending list put in place; handed back with
// what this run adds when it stops short of the end.
PlacedFiles take_placed(GameContext& ctx) {
  PlacedFiles earlier;
  {
    std::lock_guard lk(ctx.placed_mu);
    earlier.swap(ctx.placed_files);
  }
  return earlier;
}

}  // namespace engine
}  // namespace vdm
