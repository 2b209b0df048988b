#include "formats/record_events.hpp"

#include <cstdint>
#include <vector>

#include "base/json_reader.hpp"

namespace vdm::inline formats {

namespace {

// What the next value is read as.
enum class Want : std::uint8_t {
  skip,         // an unknown value: only well-formed
  manifest,     // the records
  installed,
  file_entry,
  idx_entry,
  text,         // a field of the innermost record
  opt_text,
  u64,
  f64,
  boolean,
  text_list,    // `args`
  entry_list,   // the manifest's `files`
  idx_map,      // the index's `files`
  list_text,    // one element of `args`
  refuse,       // past the end of a record in its array form
};

struct Field {
  std::string_view key;
  Want want;
};

struct Shape {
  const Field* fields;
  std::uint8_t count;
  std::uint32_t required;  // bit i: field i must be given
};

constexpr Field kManifest[] = {{"version", Want::text},
                               {"exe", Want::text},
                               {"args", Want::text_list},
                               {"files", Want::entry_list}};
constexpr Field kFileEntry[] = {{"p", Want::text},  {"s", Want::u64},    {"h", Want::text},
                                {"z", Want::opt_text}, {"c", Want::u64}, {"keep", Want::boolean}};
constexpr Field kInstalled[] = {{"version", Want::opt_text},
                                {"exe", Want::opt_text},
                                {"args", Want::text_list},
                                {"files", Want::idx_map}};
constexpr Field kIdxEntry[] = {{"s", Want::u64}, {"m", Want::f64}, {"h", Want::text}};

const Shape* shape_of(Want w) {
  static constexpr Shape manifest{kManifest, 4, 0b1011};
  static constexpr Shape file_entry{kFileEntry, 6, 0b10111};
  static constexpr Shape installed{kInstalled, 4, 0};
  static constexpr Shape idx_entry{kIdxEntry, 3, 0b111};
  switch (w) {
    case Want::manifest: return &manifest;
    case Want::file_entry: return &file_entry;
    case Want::installed: return &installed;
    case Want::idx_entry: return &idx_entry;
    default: return nullptr;
  }
}

// One open container.
struct Frame {
  Want kind;                 // a record kind, a list or map kind, or skip
  bool array = false;        // the container is an array
  std::uint8_t field = 0;    // the record field being read
  std::uint32_t seen = 0;    // fields given so far
  std::uint32_t count = 0;   // elements so far (array form)
};

class Reader : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, Reader> {
 public:
  Reader(Want root, std::size_t text_size) : next_(root), text_size_(text_size) {}

  std::string error;
  Manifest manifest;
  Installed installed;

  bool Null() {
    Want w = take();
    if (w == Want::skip) return true;
    if (w != Want::opt_text) return false;
    opt_slot() = std::nullopt;
    return true;
  }
  bool Bool(bool v) {
    Want w = take();
    if (w == Want::skip) return true;
    if (w != Want::boolean) return false;
    file_.keep = v;  // the only boolean field
    return true;
  }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return number_event(*this, s, n); }
  // Signed events come only for numbers written with a minus sign, which no
  // u64 accepts ("-0" included).
  bool Int(int v) { return number(false, 0, v == 0 ? -0.0 : v); }
  bool Int64(std::int64_t v) { return number(false, 0, v == 0 ? -0.0 : static_cast<double>(v)); }
  bool Uint(unsigned v) { return number(true, v, v); }
  bool Uint64(std::uint64_t v) { return number(true, v, static_cast<double>(v)); }
  bool Double(double v) { return number(false, 0, v); }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    if (!decoded_text_ok(s, n, error)) return false;
    Want w = take();
    switch (w) {
      case Want::skip: return true;
      case Want::text: text_slot().assign(s, n); return true;
      case Want::opt_text: opt_slot().emplace(s, n); return true;
      case Want::list_text: args().emplace_back(s, n); return true;
      default: return false;
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!decoded_text_ok(s, n, error)) return false;
    Frame& f = stack_.back();
    std::string_view k(s, n);
    if (f.kind == Want::skip) return want(Want::skip);
    if (f.kind == Want::idx_map) {
      path_.assign(k);
      return want(Want::idx_entry);
    }
    const Shape* sh = shape_of(f.kind);
    for (std::uint8_t i = 0; i < sh->count; ++i) {
      if (sh->fields[i].key != k) continue;
      if (f.seen & (1u << i)) {
        error = "duplicate key `" + std::string(k) + "`";
        return false;
      }
      f.seen |= 1u << i;
      f.field = i;
      return want(sh->fields[i].want);
    }
    // An unknown key may not repeat in the record's own object either.
    for (const auto& [level, key] : unknown_)
      if (level == stack_.size() && key == k) {
        error = "duplicate key `" + std::string(k) + "`";
        return false;
      }
    unknown_.emplace_back(stack_.size(), k);
    return want(Want::skip);
  }

  bool StartObject() { return open(false); }
  bool StartArray() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  bool want(Want w) {
    next_ = w;
    return true;
  }

  // What the value now arriving is read as: set by its key in an object, by
  // its position in an array.
  Want take() {
    if (stack_.empty() || !stack_.back().array) return next_;
    Frame& f = stack_.back();
    switch (f.kind) {
      case Want::skip: return Want::skip;
      case Want::text_list: return Want::list_text;
      case Want::entry_list: return Want::file_entry;
      default: break;
    }
    // A record in its array form: the values in field order.
    const Shape* sh = shape_of(f.kind);
    if (f.count >= sh->count) return Want::refuse;
    f.field = static_cast<std::uint8_t>(f.count++);
    f.seen |= 1u << f.field;
    return sh->fields[f.field].want;
  }

  bool number(bool is_unsigned, std::uint64_t u, double d) {
    Want w = take();
    if (w == Want::skip) return true;
    if (w == Want::u64 && is_unsigned) {
      Frame& f = stack_.back();
      if (f.kind == Want::idx_entry)
        idx_.s = u;
      else if (f.field == 1)
        file_.s = u;
      else
        file_.c = u;
      return true;
    }
    if (w != Want::f64) return false;
    idx_.m = d;  // the only f64 field
    return true;
  }

  // The innermost record's field being read.
  std::string& text_slot() {
    Frame& f = stack_.back();
    switch (f.kind) {
      case Want::manifest: return f.field == 0 ? manifest.version : manifest.exe;
      case Want::file_entry: return f.field == 0 ? file_.p : file_.h;
      default: return idx_.h;
    }
  }
  std::optional<std::string>& opt_slot() {
    Frame& f = stack_.back();
    if (f.kind == Want::file_entry) return file_.z;
    return f.field == 0 ? installed.version : installed.exe;
  }
  std::vector<std::string>& args() {
    return root_ == Want::manifest ? manifest.args : installed.args;
  }

  bool open(bool is_array) {
    if (!depth_ok(stack_.size(), error)) return false;
    Want w = take();
    if (stack_.empty()) root_ = w;
    switch (w) {
      case Want::skip: break;
      case Want::manifest:
      case Want::installed: break;
      case Want::file_entry: file_ = FileEntry{}; break;
      case Want::idx_entry: idx_ = IdxEntry{}; break;
      case Want::text_list:
        if (!is_array) return false;
        break;
      case Want::entry_list:
        if (!is_array) return false;
        // About one entry per 150 bytes; the rest grows as it must.
        manifest.files.reserve(text_size_ / 150);
        break;
      case Want::idx_map:
        if (is_array) return false;
        installed.files.reserve(text_size_ / 120);
        break;
      default: return false;
    }
    stack_.push_back(Frame{w, is_array});
    return true;
  }

  bool close() {
    Frame f = stack_.back();
    while (!unknown_.empty() && unknown_.back().first == stack_.size()) unknown_.pop_back();
    stack_.pop_back();
    const Shape* sh = shape_of(f.kind);
    if (!sh) return true;
    if ((f.seen & sh->required) != sh->required) return false;
    if (f.kind == Want::file_entry)
      manifest.files.push_back(std::move(file_));
    else if (f.kind == Want::idx_entry)
      installed.files.insert_or_assign(path_, std::move(idx_));
    return true;
  }

  Want next_;
  Want root_ = Want::skip;
  std::size_t text_size_;
  std::vector<Frame> stack_;
  FileEntry file_;
  IdxEntry idx_;
  std::string path_;  // the index key whose entry is being read
  // Unknown keys of the open records, with the level of their record.
  std::vector<std::pair<std::size_t, std::string>> unknown_;
};

EventFailure failure_of(const Status<std::string>& read) {
  EventFailure f;
  if (read.error().rfind("duplicate key `", 0) == 0) f.repeat = read.error();
  return f;
}

}  // namespace

Result<Manifest, EventFailure> read_manifest_events(std::string_view text) {
  Reader r(Want::manifest, text.size());
  auto read = read_strict(text, r);
  if (!read) return fail(failure_of(read));
  if (r.manifest.files.capacity() > r.manifest.files.size() + r.manifest.files.size() / 8)
    r.manifest.files.shrink_to_fit();
  return std::move(r.manifest);
}

Result<Installed, EventFailure> read_installed_events(std::string_view text) {
  Reader r(Want::installed, text.size());
  auto read = read_strict(text, r);
  if (!read) return fail(failure_of(read));
  return std::move(r.installed);
}

}  // namespace vdm::inline formats
