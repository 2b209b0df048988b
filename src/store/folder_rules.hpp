// Rules of the install folder shared by finalisation and its clean-ups: the
// temporary name beside a target, and what may be removed where an older
// release left a file where this one needs a folder, or a folder where it
// needs a file. Only paths the older release listed and this one dropped (its
// obsolete paths) go; anything else in the way stays and the finalisation fails.
// The clear-ups hold the folder that contains the name they remove by its
// descriptor, reached from the install folder without following a link
// (base/beneath): a folder on the way that is a link, or became one after a
// look, is not entered, and the removal goes through that descriptor, so
// nothing outside the install folder is touched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/beneath.hpp"
#include "formats/formats.hpp"

namespace vdm {
inline namespace store {

// Removes a file or link standing at one of the folders of `key` (a resolved
// release path), when that folder's own path is obsolete. `install_dir` is
// the install folder as the operation holds it.
void clear_folders_of(const Beneath& install_dir, const std::string& key,
                      const PathKeys& obsolete);

// Removes the folder standing at `key` when it holds obsolete files and
// nothing else but folders and temporary files of earlier finalisations.
// `parent` is the key's folder as the finalisation holds it, in which the
// key is `name`.
void clear_folder_in(const Beneath& parent, const std::string& name, const std::string& key,
                     const PathKeys& obsolete);

// "<target>.vdmnew": the suffix goes on the whole file name. A name too long
// for the suffix gets a shorter sibling instead: its first 200 bytes (cut at
// a character boundary), "~", 16 hex characters of the SHA-256 of the whole
// name, ".vdmnew". Both forms end in ".vdmnew".
std::filesystem::path temporary_path_for(const std::filesystem::path& target);
// Whether a file name is one temporary_path_for gives.
bool is_temporary_name(std::string_view name);

}  // namespace store
}  // namespace vdm
