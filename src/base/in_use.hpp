// Whether a running program of this user has a file open: as its executable,
// mapped, or through an open descriptor (/proc/<pid>/exe, maps, fd). A script
// client is run by its interpreter, which holds the script open; renaming over
// a file in use succeeds on Linux, so this is how the engine sees the game.
#pragma once

#include <filesystem>

namespace vdm::inline base {

// False when the file does not exist. This process itself is not counted.
bool file_in_use(const std::filesystem::path& file);

}  // namespace vdm::inline base
