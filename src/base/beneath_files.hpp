// Whole files written and read below a folder opened with Beneath, never
// through a link, and the plain making of a folder path.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "base/beneath.hpp"
#include "base/result.hpp"

namespace vdm {
inline namespace base {

// `rel` as the folder part and the last name ("a/b/c" -> "a/b", "c").
std::pair<std::filesystem::path, std::string> split_last(const std::filesystem::path& rel);

// Writes what `produce` hands its writer, piece by piece, into `dir` under
// `tmp_name` (created fresh), then renames it over `name`, so a large text
// never needs to be held whole. Readers see the old or the new content, never
// a half-written file; a planted link at either name is never followed.
// A writer that fails returns false; `produce` should stop then.
using PieceWriter = std::function<bool(std::string_view)>;
FsResult<Unit> write_replace_in_pieces(const Beneath& dir, const std::string& name,
                                       const std::string& tmp_name,
                                       const std::function<void(const PieceWriter&)>& produce);

// The whole file `rel` below `dir`, read without following any link; `dir`
// is opened by its path and must pass folder_trust.
Result<std::string, std::string> read_beneath(const std::filesystem::path& dir,
                                              const std::filesystem::path& rel);
// The same below a folder already open.
Result<std::string, std::string> read_beneath(const Beneath& dir,
                                              const std::filesystem::path& rel);

// Creates `dir` and its missing parents with mode 0755 (the umask may take
// more away). An existing folder is success.
FsResult<Unit> make_folders(const std::filesystem::path& dir);

}  // namespace base
}  // namespace vdm
