// The release documents on the CDN (version file, manifest) and the installed
// index kept in the install folder, with the small operations on them.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "base/result.hpp"
#include "formats/game_error.hpp"
#include "formats/settings.hpp"

namespace vdm {
inline namespace formats {

// The version file: where the release's manifest is.
struct Latest {
  std::string manifest;  // the manifest's name under the game files base
};

// One file of a release. The one-letter names are the manifest's own keys.
struct FileEntry {
  std::string p{};                 // path below the install folder; "/" and "\\" both separate
  std::uint64_t s = 0;             // size of the installed (decoded) file, in bytes
  std::string h{};                 // its SHA-256, 64 lowercase hex digits; also the object's name
  std::optional<std::string> z{};  // the object's encoding: exactly "br" is Brotli, else plain
  std::uint64_t c = 0;             // size of the stored object, the bytes to download
  bool keep = false;               // once present, never verified or replaced
  bool operator==(const FileEntry&) const = default;
};

// A release as its manifest names it.
struct Manifest {
  std::string version{};            // the release's version text
  std::string exe{};                // the client to start, a release path
  std::vector<std::string> args{};  // the client's fixed arguments, before the player's
  std::vector<FileEntry> files{};   // every file, in the manifest's order
};

// What installed.json remembers of one file. The names are the file's keys.
struct IdxEntry {
  std::uint64_t s = 0;  // its size when recorded, in bytes
  double m = 0.0;       // its last-write time then, milliseconds since 1970 UTC, fraction kept
  std::string h;        // the manifest's `h` it matched then
  bool operator==(const IdxEntry&) const = default;
};

// installed.json: what the install folder was last brought to.
struct Installed {
  std::optional<std::string> version;               // that release's version; none before any
  std::optional<std::string> exe;                   // its client
  std::vector<std::string> args;                    // its client's fixed arguments
  std::unordered_map<std::string, IdxEntry> files;  // by release key ("data/a")
  bool operator==(const Installed&) const = default;
};

// Readers: the whole text must be one JSON value (see base/json.hpp);
// error texts name the record ("struct Manifest").
Result<Latest, std::string> parse_latest(std::string_view text);
Result<Manifest, std::string> parse_manifest(std::string_view text);
Result<Installed, std::string> parse_installed(std::string_view text);
// installed.json bytes: compact, keys version, exe, args, files.
std::string installed_to_text(const Installed& idx);
// The same into `out` (replaced; its room is kept for the next call).
void installed_to_text(const Installed& idx, std::string& out);
// The same bytes handed to `write` in pieces of about 64 KiB, built in `out`
// (its room kept for the next call); without a writer, the whole text is
// appended to `out`. A writer that returns false gets nothing more.
void write_installed(const Installed& idx, std::string& out, const PieceWriter& write);

// The one resolution of a release path: the plain names it is made of,
// joined by "/". Both separators split; empty and "." components drop; "..",
// a root, ":", a NUL, a leading "." component and anything inside the
// launcher folder are refused ("bad-manifest"). Verification, finalisation,
// index keys, obsolete deletion and the client start all go through it, so
// two spellings of one path are one file ("data\\a" and "data//a/" are "data/a").
GameResult<std::string> release_key(std::string_view rel);
// Whether `key` is already what release_key makes of it; allocates nothing.
bool is_resolved_key(std::string_view key);
// The folder joined with release_key(rel).
GameResult<std::filesystem::path> safe_join(const std::filesystem::path& base,
                                            std::string_view rel);
// Resolved release paths, for membership tests.
using PathKeys = std::unordered_set<std::string>;
// The resolved paths of the entries that resolve.
PathKeys release_keys(const std::vector<FileEntry>& files);
// "bad-manifest" when two entries resolve to one file ("data/b.bin" twice,
// or beside "data\b.bin") but disagree on its content (`h`, `s`), its
// object's encoding (`z`) or size (`c`): no folder can hold both, so such a
// release would be fetched again at every check. Identical repeats pass, and
// so do paths that do not resolve (release_key refuses those on its own).
// Also "bad-manifest" when one entry's path is a folder of another's
// ("data/b.bin" beside "data/b.bin/inner", "data" beside "data/x"): the file
// and the folder cannot both be there. O(n log n) in the entries.
GameResult<Unit> check_distinct_paths(const std::vector<FileEntry>& files);
std::string remote_file_path(const FileEntry& f);
std::string digest_to_hex(const std::array<unsigned char, 32>& digest);
std::string digest_to_hex(const unsigned char* digest, std::size_t len);

std::filesystem::path launcher_folder(const InstallTarget& t);
// Below the install folder: the launcher's folder, the partial objects, and where an update run
// moves a folder of another user that stood on a release file's way.
inline constexpr const char* kLauncherFolderName = ".vdmlauncher";
inline constexpr const char* kPartsFolder = ".vdmlauncher/parts";
inline constexpr const char* kAsideFolder = ".vdmlauncher/moved";
bool has_launcher_folder(const InstallTarget& t);
// The launcher folder reached without following a link, refused unless it
// and the install folder are safely this user's; with `create` it is made
// (mode 0755) and a link in its place replaced by a real folder.
FsResult<Beneath> open_launcher_folder(const InstallTarget& t, bool create);
// The same below the install folder an operation holds open.
FsResult<Beneath> open_launcher_folder(const Beneath& install_dir, bool create);
// A failure of the install folder itself (opening, making or trusting it)
// as the page's code: another user's ("folder-foreign"), writable by others
// ("folder-writable"), not writable by this user ("read-only"), gone
// ("folder-missing"); anything else stays "io".
GameError folder_error(const FsError& e);
GameError folder_error(const Untrusted& u);
// Keys come out resolved (release_key); a key that does not resolve stays as
// written, so it is obsolete and never names a file.
Installed load_installed(const InstallTarget& t);
// The same from the install folder already open.
Installed load_installed(const Beneath& install_dir);
void resolve_index_keys(Installed& idx);
void save_installed(const InstallTarget& t, const Installed& idx);
// The same, written in pieces built in `buffer`: a caller that saves again
// and again keeps one piece's room instead of the whole text each time.
void save_installed(const InstallTarget& t, const Installed& idx, std::string& buffer);
// Both into the install folder an operation holds open.
void save_installed(const Beneath& install_dir, const Installed& idx);
void save_installed(const Beneath& install_dir, const Installed& idx, std::string& buffer);

// Windows file time (100 ns since 1601) to ms since 1970, fraction kept.
double file_time_ms(std::uint64_t file_time);
// A Linux mtime as a Windows file time.
std::uint64_t file_time_from_unix(std::int64_t sec, std::int64_t nsec);

}  // namespace formats
}  // namespace vdm
