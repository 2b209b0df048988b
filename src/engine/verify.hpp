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

// The order the scan walks `files` in: positions grouped by the folder each
// path names (folders first seen first, manifest order within one), so a
// folder is opened once however the manifest interleaves its files.
std::vector<std::uint32_t> folder_order(const std::vector<FileEntry>& files);

// `root` is the install folder as the operation holds it (none: the folder
// does not exist yet, so every file is to fetch); every file is looked at
// beneath it and the index written into it. `loaded_index` is what the
// caller read from that folder's installed.json (the check reads it while
// the manifest is on its way). Every `p` must already have passed
// safe_join. The only failure is the pause ("aborted"), tested before each
// file digested; then installed.json is left as it was.
GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const Beneath* root,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full, Installed loaded_index);
// The same as an operation of its own: `install_dir` opened once by its
// path, and its index read there.
GameResult<VerifyOutcome> verify_installed(GameContext& ctx, const std::vector<FileEntry>& files,
                                           const std::filesystem::path& install_dir,
                                           const std::shared_ptr<std::atomic<bool>>& pause,
                                           bool full);

}  // namespace engine
}  // namespace vdm
