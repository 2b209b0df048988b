// Turns a completely downloaded object into the installed file: decodes it
// when it is Brotli, writes the content beside the target under
// "<name>.vdmnew" while hashing it, and only when the digest equals `h`
// renames it over the target. The target is untouched until that rename.
#pragma once

#include <chrono>
#include <filesystem>
#include <span>

#include "base/beneath.hpp"
#include "base/folder_set.hpp"
#include "formats/formats.hpp"
#include "formats/game_error.hpp"
#include "store/folder_rules.hpp"

namespace vdm {
inline namespace store {

// Blocking: run it on the blocking pool. `folders` are the folders below
// the install folder the operation holds (its root is that folder): the
// target's folder is taken from it, and every clear-up works beneath its
// root, so the install folder is never looked up by its path again. The
// object is the file `object_name` in `parts`. `rename_wait` is the unit of
// the waits between rename attempts on a locked target (attempt n waits n
// units). `obsolete` (resolved paths the release dropped) may be removed
// where they stand in the way of this file (store/folder_rules.hpp).
GameResult<Unit> finalize_download(
    FolderSet& folders, const FileEntry& entry, const Beneath& parts,
    const std::string& object_name,
    std::chrono::milliseconds rename_wait = std::chrono::milliseconds(400),
    const PathKeys& obsolete = {});

// The same for a plain object received whole into memory (`object`, the
// `c` bytes the CDN sent): hashed there and written straight under the
// temporary name, with no partial object to open, move or remove.
GameResult<Unit> finalize_received(
    FolderSet& folders, const FileEntry& entry, std::span<const unsigned char> object,
    std::chrono::milliseconds rename_wait = std::chrono::milliseconds(400),
    const PathKeys& obsolete = {});

// "hash diferente (<12 of computed> != <12 of expected>)".
std::string hash_mismatch_text(std::string_view computed, std::string_view expected);

}  // namespace store
}  // namespace vdm
