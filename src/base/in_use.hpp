// Whether a running program of this user has a file open: as its executable,
// mapped, or through an open descriptor (/proc/<pid>/exe, maps, fd). A script
// client is run by its interpreter, which holds the script open; renaming over
// a file in use succeeds on Linux, so this is how the engine sees the game.
#pragma once

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <set>

namespace vdm {
inline namespace base {

// False when the file does not exist. This process itself is not counted.
bool file_in_use(const std::filesystem::path& file);

// A file as the system names it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// Every file that a running program of this user (not this process) has as
// its executable, maps or holds open, found in one pass over /proc: an update
// run compares each file it is about to replace against it.
std::set<FileId> files_in_use();

}  // namespace base
}  // namespace vdm
