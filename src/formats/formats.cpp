#include "formats/formats.hpp"

#include <algorithm>
#include <cerrno>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "formats/record_events.hpp"

namespace vdm {
inline namespace formats {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr const char* kIndexName = "installed.json";
constexpr const char* kIndexTmpName = "installed.json.tmp";
// 100 ns intervals from 1601-01-01 to 1970-01-01.
constexpr std::uint64_t kUnixEpochFileTime = 116444736000000000ull;

Result<FileEntry, std::string> read_file_entry(const json& v) {
  RecordReader r(v, "struct FileEntry", {"p", "s", "h", "z", "c", "keep"});
  FileEntry f;
  f.p = r.text("p");
  f.s = r.u64("s");
  f.h = r.text("h");
  f.z = r.opt_text("z");
  f.c = r.u64("c");
  f.keep = r.boolean_or("keep", false);
  return r.finish(std::move(f));
}

Result<IdxEntry, std::string> read_idx_entry(const json& v) {
  RecordReader r(v, "struct IdxEntry", {"s", "m", "h"});
  IdxEntry e;
  e.s = r.u64("s");
  e.m = r.f64("m");
  e.h = r.text("h");
  return r.finish(std::move(e));
}

Result<Manifest, std::string> read_manifest_value(const json& v) {
  RecordReader r(v, "struct Manifest", {"version", "exe", "args", "files"});
  Manifest m;
  m.version = r.text("version");
  m.exe = r.text("exe");
  m.args = r.text_list_or("args");
  m.files = r.list<FileEntry>("files", read_file_entry);
  return r.finish(std::move(m));
}

Result<Installed, std::string> read_installed(const json& v) {
  RecordReader r(v, "struct Installed", {"version", "exe", "args", "files"});
  Installed idx;
  idx.version = r.opt_text("version");
  idx.exe = r.opt_text("exe");
  idx.args = r.text_list_or("args");
  r.field(
      "files",
      [&](const json& files) -> std::string {
        if (!files.is_object()) return "invalid type: " + describe_json(files) + ", expected a map";
        idx.files.reserve(files.size());
        for (auto it = files.begin(); it != files.end(); ++it) {
          auto e = read_idx_entry(it.value());
          if (!e) return std::move(e.error());
          idx.files[it.key()] = std::move(e.value());
        }
        return {};
      },
      /*optional=*/true);
  return r.finish(std::move(idx));
}

// The version file is one record: a key given twice in it fails, repeats
// inside an unknown value do not.
bool latest_may_repeat(std::size_t depth, std::string_view, std::string_view) {
  return depth != 1;
}

// The record reader's message for a document the event reader refused: the
// document read again the slow way (repeats were the event reader's to
// refuse).
template <class ReadTree>
std::string slow_message(std::string_view text, const EventFailure& fast, ReadTree read_tree) {
  if (!fast.repeat.empty()) return fast.repeat;
  auto r = read_tree(text);
  return r ? std::string("invalid JSON") : std::move(r.error());
}

void append_text(std::string& out, const std::string& s) { out += to_text(json(s)); }

void append_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s)
    append_text(out, *s);
  else
    out += "null";
}

}  // namespace

Result<Latest, std::string> parse_latest(std::string_view text) {
  auto doc = parse_strict(text, latest_may_repeat);
  if (!doc) return fail(std::move(doc.error()));
  RecordReader r(doc.value(), "struct Latest", {"manifest"});
  Latest l;
  l.manifest = r.text("manifest");
  return r.finish(std::move(l));
}

Result<Manifest, std::string> parse_manifest(std::string_view text) {
  auto m = read_manifest_events(text);
  if (!m) return fail(slow_message(text, m.error(), read_manifest_tree));
  return std::move(m).value();
}

// A repeat keeps its earlier value: the event reader meets that one first
// and refuses at the key's second coming, so a document whose first value it
// could not take fails here on the same value, not on nothing.
Result<Manifest, std::string> read_manifest_tree(std::string_view text) {
  auto doc = parse_strict(text, any_repeat, RepeatKeeps::earlier);
  if (!doc) return fail(std::move(doc.error()));
  return read_manifest_value(doc.value());
}

// The event reader meets every value in the text's order and stops at the
// first it cannot take, even where a later value would replace it (a path of
// `files` given twice). So the tree keeps the earlier value of every repeat
// and the record reader reads it; then every later entry of a path given
// twice is read too, in the text's order, the last one winning.
Result<Installed, std::string> read_installed_tree(std::string_view text) {
  std::vector<DroppedRepeat> later;
  auto doc = parse_strict(text, any_repeat, later);
  if (!doc) return fail(std::move(doc.error()));
  auto idx = read_installed(doc.value());
  if (!idx) return idx;
  // Entries of `files` lie two levels down: under that key, or in the array
  // form in the top array (under no key; an empty key is another one).
  const bool array_form = doc.value().is_array();
  for (auto& d : later) {
    if (d.depth != 2 || (array_form ? !d.parent.empty() : d.parent != "files")) continue;
    auto e = read_idx_entry(d.value);
    if (!e) return fail("struct Installed: field `files`: " + e.error());
    idx->files[d.key] = std::move(e.value());
  }
  return idx;
}

Result<Installed, std::string> parse_installed(std::string_view text) {
  auto idx = read_installed_events(text);
  if (!idx) return fail(slow_message(text, idx.error(), read_installed_tree));
  return std::move(idx).value();
}

std::string installed_to_text(const Installed& idx) {
  std::string out;
  installed_to_text(idx, out);
  return out;
}

void installed_to_text(const Installed& idx, std::string& out) {
  out.clear();
  out.reserve(64 + idx.files.size() * 128);
  write_installed(idx, out, nullptr);
}

void write_installed(const Installed& idx, std::string& out, const PieceWriter& write) {
  // Written by hand: the index can hold hundreds of thousands of entries and
  // is saved about once a second during a run. Paths come out sorted so equal
  // indexes give equal bytes.
  std::vector<const std::pair<const std::string, IdxEntry>*> entries;
  entries.reserve(idx.files.size());
  for (const auto& kv : idx.files) entries.push_back(&kv);
  std::sort(entries.begin(), entries.end(), [](auto* a, auto* b) { return a->first < b->first; });

  // With a writer, the text goes out whenever a piece has filled, so a save
  // holds a piece of it rather than the whole (about 125 bytes a file).
  constexpr std::size_t kPiece = 64 * 1024;
  bool writing = true;
  auto hand_over = [&](bool last) {
    if (!write || !writing || (!last && out.size() < kPiece)) return;
    writing = write(out);
    out.clear();
  };
  if (write) {
    out.clear();
    out.reserve(kPiece + 4096);
  }
  out += "{\"version\":";
  append_opt_text(out, idx.version);
  out += ",\"exe\":";
  append_opt_text(out, idx.exe);
  out += ",\"args\":[";
  for (std::size_t i = 0; i < idx.args.size(); ++i) {
    if (i) out += ',';
    append_text(out, idx.args[i]);
  }
  out += "],\"files\":{";
  bool first = true;
  for (const auto* kv : entries) {
    if (!first) out += ',';
    first = false;
    append_text(out, kv->first);
    out += ":{\"s\":";
    out += std::to_string(kv->second.s);
    out += ",\"m\":";
    out += to_text(json(kv->second.m));
    out += ",\"h\":";
    append_text(out, kv->second.h);
    out += '}';
    hand_over(false);
  }
  out += "}}";
  hand_over(true);
}

std::string remote_file_path(const FileEntry& f) {
  if (f.z && *f.z == "br") return f.h + ".br";
  return f.h;
}

std::string digest_to_hex(const unsigned char* digest, std::size_t len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out(len * 2, '0');
  for (std::size_t i = 0; i < len; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0F];
  }
  return out;
}

std::string digest_to_hex(const std::array<unsigned char, 32>& digest) {
  return digest_to_hex(digest.data(), digest.size());
}

fs::path launcher_folder(const InstallTarget& t) {
  return fs::path(t.install_dir) / kLauncherFolderName;
}

bool has_launcher_folder(const InstallTarget& t) {
  std::error_code ec;
  return fs::exists(launcher_folder(t), ec);
}

GameError folder_error(const Untrusted& u) {
  return game_error(
      u.fault == TrustFault::foreign ? ErrorCode::folder_foreign : ErrorCode::folder_writable,
      u.text);
}

GameError folder_error(const FsError& e) {
  if (e.trust) return folder_error(Untrusted{*e.trust, e.text});
  switch (e.err) {
    case EROFS:
    case EACCES:
    case EPERM: return game_error(ErrorCode::read_only, e.text);
    case ENOENT:
    case ENODEV:
    case ENXIO:
    case ESTALE:
    case ENOTDIR: return game_error(ErrorCode::folder_missing, e.text);
    default: return game_error(ErrorCode::io, e.text);
  }
}

namespace {

Installed installed_from(Result<std::string, std::string> text) {
  if (!text) return {};
  auto idx = parse_installed(text.value());
  if (!idx) return {};
  resolve_index_keys(idx.value());
  return std::move(idx.value());
}

}  // namespace

Installed load_installed(const InstallTarget& t) {
  return installed_from(read_beneath(t.install_dir, fs::path(kLauncherFolderName) / kIndexName));
}

Installed load_installed(const Beneath& install_dir) {
  return installed_from(read_beneath(install_dir, fs::path(kLauncherFolderName) / kIndexName));
}

FsResult<Beneath> open_launcher_folder(const InstallTarget& t, bool create) {
  auto root = Beneath::open(t.install_dir, {.create = create});
  if (!root) return root;
  return open_launcher_folder(*root, create);
}

FsResult<Beneath> open_launcher_folder(const Beneath& root, bool create) {
  auto dir = root.folder(kLauncherFolderName, create);
  if (!dir) return dir;
  if (auto trusted = dir->trusted(); !trusted) return fail(std::move(trusted.error()));
  return dir;
}

void save_installed(const InstallTarget& t, const Installed& idx) {
  std::string text;
  save_installed(t, idx, text);
}

void save_installed(const InstallTarget& t, const Installed& idx, std::string& buffer) {
  // Every failure is ignored: the index is a hint, and the next save
  // rewrites it whole.
  auto root = Beneath::open(t.install_dir, {.create = true});
  if (root) save_installed(*root, idx, buffer);
}

void save_installed(const Beneath& install_dir, const Installed& idx) {
  std::string text;
  save_installed(install_dir, idx, text);
}

void save_installed(const Beneath& install_dir, const Installed& idx, std::string& buffer) {
  auto dir = open_launcher_folder(install_dir, true);
  if (!dir) return;
  (void)write_replace_in_pieces(*dir, kIndexName, kIndexTmpName,
                                [&](const PieceWriter& write) { write_installed(idx, buffer, write); });
}

double file_time_ms(std::uint64_t file_time) {
  if (file_time < kUnixEpochFileTime) return 0.0;
  std::uint64_t d = file_time - kUnixEpochFileTime;
  std::uint64_t seconds = d / 10'000'000u;
  std::uint64_t nanos = (d % 10'000'000u) * 100u;
  return (static_cast<double>(seconds) + static_cast<double>(nanos) / 1e9) * 1000.0;
}

std::uint64_t file_time_from_unix(std::int64_t sec, std::int64_t nsec) {
  return windows_file_time(sec, nsec);
}

}  // namespace formats
}  // namespace vdm
