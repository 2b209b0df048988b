// Verification of the install folder against a manifest: which files are good,
// which must be fetched, and the installed index with every file whose digest
// was confirmed. A blocking routine: the check runs it on the blocking pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "engine/context.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"

namespace vdm {
inline namespace engine {

// One file to digest: what the scan found of it, pointing into the caller's
// list rather than copying the entry (a repair digests every file).
struct HashJob {
  std::uint32_t at = 0;              // its position in the caller's list
  const FileEntry* entry = nullptr;  // the manifest's entry, in the caller's list
  std::uint64_t disk_size = 0;       // size on disk (equal to the entry's `s`)
  double mtime_ms = 0.0;             // file_time_ms of the last-write time on disk
  std::string key;                   // release_key of entry->p: the index key
};

struct VerifyOutcome {
  // Positions in the verified list of the files to fetch: missing or
  // wrong-size files first, then digest mismatches; manifest order within
  // each group.
  std::vector<std::uint32_t> to_fetch;
  // The index as loaded, with an entry set for every file whose digest matched.
  Installed index_record;
};

// `install_dir` is the folder the check resolved; the index is read from and
// written to that same folder. Every `p` must already have passed safe_join.
// The only failure is the pause ("aborted"), tested before each file digested;
// then installed.json is left as it was.
GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full);
// The same over an index the caller already loaded from that folder's
// installed.json (the check reads it while the manifest is on its way).
GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full, Installed loaded_index);

}  // namespace engine
}  // namespace vdm
