// Release paths: how a manifest's `p` resolves to a key below the install
// folder (refusing what could leave it or reach the launcher's own folder),
// the join with a folder, and the rule that one path names one file.
#include <algorithm>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "formats/formats.hpp"

namespace vdm {
inline namespace formats {

namespace fs = std::filesystem;

namespace {

// The launcher's own folder, whatever the letter case: a case-folding file
// system would make ".VdmLauncher" the same folder.
bool is_launcher_folder_name(std::string_view name) {
  constexpr std::string_view kName = kLauncherFolderName;
  if (name.size() != kName.size()) return false;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[i]) return false;
  }
  return true;
}

// Walks the components of `rel`, giving each plain name to `on_name`; false
// when the path is refused.
template <class OnName>
bool walk_release_path(std::string_view rel, OnName&& on_name) {
  // A NUL would cut the path short at the system call, naming another file.
  if (rel.empty() || rel.find(':') != std::string_view::npos ||
      rel.find('\0') != std::string_view::npos)
    return false;
  if (rel.front() == '/' || rel.front() == '\\') return false;
  // Both separators split on every platform, so "bin\\client.dll" is the file
  // client.dll in the folder bin, never a name holding a backslash.
  std::size_t start = 0;
  bool first = true;
  bool named = false;
  while (start <= rel.size()) {
    std::size_t end = rel.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = rel.size();
    std::string_view comp = rel.substr(start, end - start);
    if (comp == "..") return false;
    if (comp == ".") {
      if (first) return false;
    } else if (!comp.empty()) {
      if (!named && is_launcher_folder_name(comp)) return false;
      on_name(comp, named);
      named = true;
    }
    first = false;
    start = end + 1;
  }
  return named;
}

}  // namespace

bool is_resolved_key(std::string_view key) {
  std::size_t length = 0;
  bool ok = walk_release_path(
      key, [&](std::string_view comp, bool named) { length += comp.size() + (named ? 1 : 0); });
  return ok && length == key.size() && key.find('\\') == std::string_view::npos;
}

GameResult<std::string> release_key(std::string_view rel) {
  std::string key;
  key.reserve(rel.size());
  bool ok = walk_release_path(rel, [&](std::string_view comp, bool named) {
    if (named) key += '/';
    key += comp;
  });
  if (!ok)
    return fail(
        game_error(ErrorCode::bad_manifest, "caminho invalido no manifesto: " + std::string(rel)));
  return key;
}

GameResult<fs::path> safe_join(const fs::path& base, std::string_view rel) {
  auto key = release_key(rel);
  if (!key) return fail(std::move(key).error());
  return base / *key;
}

PathKeys release_keys(const std::vector<FileEntry>& files) {
  PathKeys keys;
  keys.reserve(files.size());
  for (const auto& f : files)
    if (auto key = release_key(f.p)) keys.insert(std::move(*key));
  return keys;
}

namespace {

// Byte order with the separator below every other byte: a path's own folder
// contents then follow it directly ("a", "a/b", "a-x"), where plain byte
// order would put "a-x" between them.
int folder_order(std::string_view a, std::string_view b) {
  auto [pa, pb] = std::mismatch(a.begin(), a.end(), b.begin(), b.end());
  if (pa == a.end()) return pb == b.end() ? 0 : -1;
  if (pb == b.end()) return 1;
  auto rank = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return rank(*pa) - rank(*pb);
}

struct KeyedEntry {
  std::string_view key;    // the entry's resolved path
  const FileEntry* entry;
};

}  // namespace

GameResult<Unit> check_distinct_paths(const std::vector<FileEntry>& files) {
  // Most paths are in resolved form already and are used as they are.
  std::deque<std::string> respelled;
  std::vector<KeyedEntry> keyed;
  keyed.reserve(files.size());
  for (const auto& f : files) {
    if (is_resolved_key(f.p))
      keyed.push_back({f.p, &f});
    else if (auto key = release_key(f.p))
      keyed.push_back({respelled.emplace_back(std::move(*key)), &f});
  }
  // Entries of one path stay in manifest order, the first leading.
  std::sort(keyed.begin(), keyed.end(), [](const KeyedEntry& a, const KeyedEntry& b) {
    const int order = folder_order(a.key, b.key);
    return order != 0 ? order < 0 : a.entry < b.entry;
  });
  auto same_file = [](const FileEntry& a, const FileEntry& b) {
    return a.h == b.h && a.s == b.s && a.c == b.c && a.z == b.z;
  };
  // One path twice: of all entries that disagree with their path's first,
  // the one earliest in the manifest is named.
  const KeyedEntry* first_of_path = nullptr;
  const KeyedEntry* disagreeing = nullptr;
  const KeyedEntry* first_of_disagreeing = nullptr;
  // A file that is also a folder: the first path in the order above whose
  // next path lies inside it.
  const KeyedEntry* file = nullptr;
  const KeyedEntry* inside = nullptr;
  for (const auto& k : keyed) {
    if (first_of_path && first_of_path->key == k.key) {
      if (!same_file(*first_of_path->entry, *k.entry) &&
          (!disagreeing || k.entry < disagreeing->entry))
        disagreeing = &k, first_of_disagreeing = first_of_path;
      continue;
    }
    if (!inside && first_of_path && k.key.size() > first_of_path->key.size() &&
        k.key.starts_with(first_of_path->key) && k.key[first_of_path->key.size()] == '/')
      file = first_of_path, inside = &k;
    first_of_path = &k;
  }
  if (disagreeing)
    return fail(game_error(ErrorCode::bad_manifest,
                           "caminho repetido no manifesto com conteudo diferente: " +
                               first_of_disagreeing->entry->p + " e " + disagreeing->entry->p));
  if (inside)
    return fail(game_error(ErrorCode::bad_manifest, "caminho do manifesto e arquivo e pasta: " +
                                                        file->entry->p + " e " + inside->entry->p));
  return Unit{};
}

void resolve_index_keys(Installed& idx) {
  std::vector<std::string> odd;
  for (const auto& [key, _] : idx.files)
    if (!is_resolved_key(key)) odd.push_back(key);
  if (odd.empty()) return;
  // An entry already under its resolved key wins; among other spellings of
  // one path the first in byte order does, so a load always gives one result.
  std::sort(odd.begin(), odd.end());
  for (const auto& key : odd) {
    auto node = idx.files.extract(key);
    auto resolved = release_key(key);
    if (resolved) node.key() = std::move(*resolved);
    idx.files.insert(std::move(node));
  }
}

}  // namespace formats
}  // namespace vdm
