#include "store/folder_rules.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <system_error>

#include "store/sha256.hpp"

namespace vdm::inline store {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTemporarySuffix = ".vdmnew";
constexpr std::size_t kShortNameKeep = 200;
constexpr std::size_t kShortNameDigest = 16;

bool is_folder(const fs::path& p, bool* exists) {
  struct stat st {};
  *exists = ::lstat(p.c_str(), &st) == 0;
  return *exists && S_ISDIR(st.st_mode);
}

}  // namespace

void clear_folders_of(const fs::path& install_dir, const std::string& key,
                      const PathKeys& obsolete) {
  if (obsolete.empty()) return;
  for (std::size_t slash = key.find('/'); slash != std::string::npos;
       slash = key.find('/', slash + 1)) {
    const std::string folder = key.substr(0, slash);
    const fs::path path = install_dir / folder;
    bool exists = false;
    if (is_folder(path, &exists)) continue;
    // Missing: the folders from here on are created. Anything else stands
    // in the way; only an obsolete path may go.
    if (exists && obsolete.contains(folder)) ::unlink(path.c_str());
    return;
  }
}

void clear_folder_at(const fs::path& install_dir, const std::string& key,
                     const PathKeys& obsolete) {
  const fs::path path = install_dir / key;
  bool exists = false;
  if (!is_folder(path, &exists)) return;
  std::error_code ec;
  // Links are entries like files here: never followed, they must be obsolete.
  // A folder with no obsolete file at all was never the older release's.
  bool older_release = false;
  for (auto it = fs::recursive_directory_iterator(path, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->symlink_status(ec).type() == fs::file_type::directory) continue;
    const std::string name = it->path().filename().string();
    const std::string inner = key + "/" + it->path().lexically_relative(path).generic_string();
    if (obsolete.contains(inner))
      older_release = true;
    else if (!is_temporary_name(name))
      return;
  }
  if (ec || !older_release) return;
  fs::remove_all(path, ec);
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

}  // namespace vdm::inline store
