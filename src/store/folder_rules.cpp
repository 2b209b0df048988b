#include "store/folder_rules.hpp"

#include <sys/stat.h>

#include <climits>

#include "base/beneath.hpp"
#include "base/beneath_files.hpp"
#include "store/sha256.hpp"

namespace vdm {
inline namespace store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".vdmnew";
constexpr std::size_t kShortNameKeep = 200;
constexpr std::size_t kShortNameDigest = 16;
constexpr int kDeepestFolder = 256;

// Whether everything below `dir` (the folder of release path `key`) is an
// obsolete path or a temporary file, with folders in between; `older_release`
// is set when one obsolete path was seen. Folders are entered through their
// descriptor, links are names like files and are never followed.
bool only_obsolete_below(const Beneath& dir, const std::string& key, const PathKeys& obsolete,
                         bool* older_release, int depth) {
  if (depth > kDeepestFolder) return false;
  auto entries = dir.entries();
  if (!entries) return false;
  for (const auto& entry : *entries) {
    const std::string inner = key + "/" + entry.name;
    if (entry.folder) {
      auto sub = dir.folder(entry.name, false);
      if (!sub || !only_obsolete_below(*sub, inner, obsolete, older_release, depth + 1))
        return false;
    } else if (obsolete.contains(inner)) {
      *older_release = true;
    } else if (!is_temporary_name(entry.name)) {
      return false;
    }
  }
  return true;
}

}  // namespace

void clear_folders_of(const Beneath& install_dir, const std::string& key,
                      const PathKeys& obsolete) {
  if (obsolete.empty()) return;
  // Only a folder of the key whose own path is obsolete can go: a key with
  // none needs no look at the disk (most keys of an update).
  bool any_obsolete = false;
  for (std::size_t slash = key.find('/'); slash != std::string::npos && !any_obsolete;
       slash = key.find('/', slash + 1))
    any_obsolete = obsolete.contains(key.substr(0, slash));
  if (!any_obsolete) return;
  auto root = install_dir.folder("", false);
  if (!root) return;
  Beneath at = std::move(*root);
  for (std::size_t start = 0, slash = key.find('/'); slash != std::string::npos;
       start = slash + 1, slash = key.find('/', start)) {
    const std::string name = key.substr(start, slash - start);
    const auto st = at.stat(name);
    // Missing: the folders from here on are created. Anything else stands
    // in the way; only an obsolete path may go.
    if (!st) return;
    if (!S_ISDIR(st->st_mode)) {
      if (obsolete.contains(key.substr(0, slash))) (void)at.remove(name);
      return;
    }
    auto next = at.folder(name, false);
    if (!next) return;
    at = std::move(*next);
  }
}

void clear_folder_in(const Beneath& parent, const std::string& name, const std::string& key,
                     const PathKeys& obsolete) {
  // Only a folder holding an obsolete path may go: with none, nothing does.
  if (obsolete.empty()) return;
  const auto st = parent.stat(name);
  if (!st || !S_ISDIR(st->st_mode)) return;
  auto dir = parent.folder(name, false);
  if (!dir) return;
  // A folder with no obsolete file at all was never the older release's.
  bool older_release = false;
  if (!only_obsolete_below(*dir, key, obsolete, &older_release, 0) || !older_release) return;
  (void)parent.remove_tree(name);
}

fs::path temporary_path_for(const fs::path& target) {
  const std::string name = target.filename().string();
  if (name.size() + kTemporarySuffix.size() <= NAME_MAX) {
    fs::path tmp = target;
    tmp += kTemporarySuffix;
    return tmp;
  }
  std::size_t keep = kShortNameKeep;
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  Sha256 digest;
  digest.update(name.data(), name.size());
  const std::string hex = digest_to_hex(digest.finish()).substr(0, kShortNameDigest);
  return target.parent_path() / (name.substr(0, keep) + "~" + hex + std::string(kTemporarySuffix));
}

bool is_temporary_name(std::string_view name) {
  return name.size() > kTemporarySuffix.size() && name.ends_with(kTemporarySuffix);
}

}  // namespace store
}  // namespace vdm
