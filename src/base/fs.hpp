// Small file helpers shared by settings, the installed index, the engine and
// the services. Errors are texts (the system's own error text), never throws.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

// The whole file as bytes.
Result<std::string, std::string> read_whole_file(const std::filesystem::path& p);

// Creates or truncates `p` and writes `bytes` whole.
Status<std::string> write_whole_file(const std::filesystem::path& p, std::string_view bytes);

// Writes `bytes` to `tmp` (created or truncated), then, only when that
// worked, renames `tmp` over `target`. Readers of `target` see either the old
// or the new content, never a half-written file. A failed rename leaves `tmp`.
Status<std::string> write_replace(const std::filesystem::path& target,
                                  const std::filesystem::path& tmp, std::string_view bytes);

// Windows file time (100 ns intervals since 1601-01-01 UTC) of a Unix time.
// Times before 1601 give 0.
std::uint64_t windows_file_time(std::int64_t sec, std::int64_t nsec);

// What the file system holding `p` still has for this user: bytes, and
// files (inodes); files is none on file systems without a fixed inode table
// (they report a total of 0). When `p` does not exist yet, its nearest
// existing ancestor is asked (an empty or relative path resolves against the
// working folder).
struct FreeRoom {
  std::uint64_t bytes = 0;
  std::optional<std::uint64_t> files;
};
Result<FreeRoom, std::string> free_room(const std::filesystem::path& p);

// True for the errors Linux gives where Windows reports a file that another
// process holds open or locked (ETXTBSY, EACCES, EPERM, EBUSY).
bool is_locked_error(const std::error_code& ec);

// An environment variable that is set and valid UTF-8; none otherwise. An
// empty value is returned as the empty text.
std::optional<std::string> env_text(const char* name);

// The system's text for an error code ("No such file or directory").
std::string error_text(const std::error_code& ec);

}  // namespace base
}  // namespace vdm
