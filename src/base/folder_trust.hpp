// Whether a folder is safely this user's: another user who can change the
// install folder could swap the game client that "Jogar" then runs as us.
// A folder passes when this user owns it and nobody else can write it; group
// write is allowed only for a group with no member but this user (a user
// private group, which Debian's umask 002 gives). A shared folder with the
// sticky bit (/tmp) may only be a parent: others cannot rename or remove
// what we own in it.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>

#include "base/result.hpp"

namespace vdm::inline base {

// Why the folder with metadata `st` (shown as `shown`) is not safely this
// user's; none when it is.
std::optional<std::string> untrusted_reason(const struct stat& st,
                                            const std::filesystem::path& shown);

// The install folder as the folder choice and every check see it: when it
// exists, it and its ".vdmlauncher" (when a real folder) must pass, and its
// parent must not let others rename it away; when it does not exist yet, the
// nearest folder that does must not let others create it first, unless it is
// sticky. The failure is a text naming the folder.
Status<std::string> install_folder_trust(const std::filesystem::path& dir);

}  // namespace vdm::inline base
