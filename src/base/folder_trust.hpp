// Whether a folder is safely this user's: another user who can change the
// install folder could swap the game client that "Jogar" then runs as us.
//
// The install folder (and its ".vdmlauncher") passes when this user owns it
// and nobody else can write it: not through the mode bits (group write only
// for a group with no member but this user or root: a user private group,
// which Debian's umask 002 gives), and not through an access ACL naming
// another user or group with write. Every folder above it, up to "/", must
// be owned by root or this user and writable by nobody else, except a
// sticky folder of root or this user (/tmp): there others may create names,
// but cannot rename or remove ours. The rule is applied to opened
// descriptors: the chosen path is resolved one name at a time from "/", each
// folder judged as it is entered and a link followed only when root or this
// user owns it and its folder passes, so what it vouches for is the folder
// the caller then works beneath, not a path that may be resolved differently
// a moment later (nor one a link of another user's leads elsewhere).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

// Why a folder or file is not safely this user's.
enum class TrustFault {
  foreign,   // another user owns it, or a folder above it
  writable,  // another user can write it or rename it away (mode bits, ACL, an ancestor)
};

struct Untrusted {
  TrustFault fault = TrustFault::writable;
  std::string text;  // names the folder, in the core's Portuguese
};

// One entry of a POSIX access ACL as the kernel stores it.
struct AclEntry {
  std::uint16_t tag = 0;   // ACL_USER_OBJ 0x01, ACL_USER 0x02, ACL_GROUP_OBJ 0x04, ACL_GROUP 0x08, ACL_MASK 0x10, ACL_OTHER 0x20
  std::uint16_t perm = 0;  // read 4, write 2, execute 1
  std::uint32_t id = 0;    // the named user or group; unused for the other tags
};

// The entries of a "system.posix_acl_access" value (a little-endian version 2
// header, then 8-byte entries); none when the bytes are not such a value.
std::optional<std::vector<AclEntry>> parse_posix_acl(std::string_view xattr);

// Whether the access ACL lets a named user or group other than `me` (and
// root) write, after its mask.
bool acl_lets_others_write(const std::vector<AclEntry>& acl, uid_t me);

// Whether someone other than this user or root can write the file or folder
// open at `fd` with metadata `st` (mode bits, then its ACL when the group
// bits, which carry an ACL's mask, allow writing at all).
bool others_can_write(int fd, const struct stat& st);

// The same for the name `name` in the folder `dirfd`, read without following
// a link; the ACL is read only when the mode bits leave it a say.
bool others_can_write_at(int dirfd, const char* name, const struct stat& st);

// Why the install folder (or a folder inside it) open at `fd`, shown as
// `shown`, is not safely this user's; none when it is.
std::optional<Untrusted> untrusted_folder(int fd, const std::filesystem::path& shown);

// Why a folder above the folder open at `fd` fails the ancestor rule; none
// when every one up to "/" passes. `shown` names `fd`'s folder for the text;
// a folder at fault above it is named by its real path.
std::optional<Untrusted> unsafe_ancestor(int fd, const std::filesystem::path& shown);

// Why open_install_folder gave no folder.
struct FolderRefused {
  int err = 0;  // errno of a step the system refused (ENOENT: a name missing)
  std::optional<Untrusted> untrusted;  // instead: a folder or link on the way fails the rule
};

// The install folder `dir` opened for reading, resolved one name at a time
// from "/" (a relative `dir` from the working folder) as the kernel would,
// and judged on the way: every folder the resolution passes through (a
// link's own folder included) must pass the ancestor rule, a link is
// followed only when root or this user owns it, and the last folder and its
// ".vdmlauncher" must pass the install folder's rule. With `create`, missing
// folders are made (this user's, mode 0755). Faults name the folder at
// fault by its real path. The caller owns the descriptor.
Result<int, FolderRefused> open_install_folder(const std::filesystem::path& dir, bool create);

// The install folder as the folder choice sees it: open_install_folder's
// verdict without making anything; a folder that does not exist yet passes
// when the folders up to its nearest existing one do, so nobody else can
// create it first. A failure of the system (a missing or unreadable folder)
// is left to the operation that then opens it.
Status<Untrusted> install_folder_trust(const std::filesystem::path& dir);

// The texts of the two faults, naming `shown`.
std::string foreign_text(const std::filesystem::path& shown);
std::string writable_text(const std::filesystem::path& shown);

}  // namespace base
}  // namespace vdm
