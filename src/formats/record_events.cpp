#include "formats/record_events.hpp"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/json_reader.hpp"

namespace vdm {
inline namespace formats {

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

// The field `k` names in `sh`, if any: the length and first byte decide
// before any comparison of the rest.
int field_of(const Shape& sh, std::string_view k) {
  for (std::uint8_t i = 0; i < sh.count; ++i) {
    std::string_view f = sh.fields[i].key;
    if (f.size() == k.size() && f[0] == k[0] &&
        (f.size() == 1 || std::memcmp(f.data() + 1, k.data() + 1, f.size() - 1) == 0))
      return i;
  }
  return -1;
}

// A number's text as an unsigned integer when it is plain digits short enough
// that it cannot overflow; anything else takes the general conversion.
bool short_digits(const char* s, std::size_t n, std::uint64_t& v) {
  if (n > 19) return false;  // 10^19 - 1 < 2^64
  std::uint64_t r = 0;
  for (std::size_t i = 0; i < n; ++i) {
    unsigned d = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (d > 9) return false;
    r = r * 10 + d;
  }
  v = r;
  return true;
}

// A number's text as a double when it is digits with at most one point, all
// of them fitting 2^53, and at most 22 after the point: the digits as a whole
// number and that power of ten are both exact doubles, so their one quotient
// is the correctly rounded value, the same that the general conversion gives.
// An index's times ("1797448742894.417") mostly take this way.
bool short_decimal(const char* s, std::size_t n, double& d) {
  static constexpr double kTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                     1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                     1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  if (n > 20) return false;  // 19 digits and the point
  std::uint64_t digits = 0;
  std::size_t point = n;
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] == '.' && point == n) {
      point = i;
      continue;
    }
    unsigned v = static_cast<unsigned char>(s[i]) - unsigned{'0'};
    if (v > 9) return false;
    digits = digits * 10 + v;
  }
  // Twenty digits without a point may have wrapped past 2^64.
  const std::size_t after = point == n ? 0 : n - point - 1;
  if (point == n && n > 19) return false;
  if (digits > (std::uint64_t{1} << 53) || after > 22) return false;
  d = static_cast<double>(digits) / kTens[after];
  return true;
}

// An upper bound of the containers in `text`: the manifest reserves its
// entries from it, so the list never grows or shrinks.
std::size_t containers_at_most(std::string_view text) {
  std::size_t n = 0;
  std::size_t i = 0;
#if defined(__SSE2__)
  // Per-byte counts, summed before any of them can pass 255.
  const __m128i open_brace = _mm_set1_epi8('{');
  const __m128i open_bracket = _mm_set1_epi8('[');
  while (i + 16 <= text.size()) {
    __m128i counts = _mm_setzero_si128();
    for (int round = 0; round < 255 && i + 16 <= text.size(); ++round, i += 16) {
      __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
      __m128i hit = _mm_or_si128(_mm_cmpeq_epi8(b, open_brace), _mm_cmpeq_epi8(b, open_bracket));
      counts = _mm_sub_epi8(counts, hit);  // a hit is -1
    }
    __m128i sums = _mm_sad_epu8(counts, _mm_setzero_si128());
    n += static_cast<std::size_t>(_mm_cvtsi128_si32(sums)) +
         static_cast<std::size_t>(_mm_extract_epi16(sums, 4));
  }
#endif
  for (; i < text.size(); ++i) n += text[i] == '{' || text[i] == '[';
  return n;
}

class Reader {
 public:
  Reader(Want root, std::string_view text) : next_(root), text_(text) {}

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
    file_->keep = v;  // the only boolean field
    return true;
  }

  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    Want w = take();
    // A skipped number needs only its form, which the parser has checked: one
    // past a double's range is skipped like any other.
    if (w == Want::skip) return true;
    std::uint64_t v = 0;
    if (w == Want::u64 && short_digits(s, n, v)) return put_u64(v);
    double d = 0.0;
    if (w == Want::f64 && short_decimal(s, n, d)) return put_number(w, false, 0, d);
    Converted c{*this, w, error};
    return number_event(c, s, n);
  }

  bool String(const char* s, rapidjson::SizeType n, bool) {
    switch (take()) {
      case Want::skip: return true;
      case Want::text: text_slot().assign(s, n); return true;
      case Want::opt_text: opt_slot().emplace(s, n); return true;
      case Want::list_text: args().emplace_back(s, n); return true;
      default: return false;
    }
  }

  bool Key(const char* s, rapidjson::SizeType n, bool) {
    Frame& f = stack_.back();
    std::string_view k(s, n);
    if (f.kind == Want::skip) return want(Want::skip);
    if (f.kind == Want::idx_map) {
      // The later entry of a path given twice wins: it starts afresh in the
      // earlier one's place.
      auto [it, fresh] = installed.files.try_emplace(std::string(k));
      if (!fresh) it->second = IdxEntry{};
      idx_ = &it->second;
      return want(Want::idx_entry);
    }
    const Shape* sh = shape_of(f.kind);
    if (int i = field_of(*sh, k); i >= 0) {
      if (f.seen & (1u << i)) return repeated(k);
      f.seen |= 1u << i;
      f.field = static_cast<std::uint8_t>(i);
      return want(sh->fields[i].want);
    }
    // An unknown key may not repeat in the record's own object either. The
    // key is copied: on the copying pass it lies in the parser's own stack,
    // which the next long string may move.
    for (const auto& [level, key] : unknown_)
      if (level == stack_.size() && key == k) return repeated(k);
    unknown_.emplace_back(stack_.size(), std::string(k));
    return want(Want::skip);
  }

  bool StartObject() { return open(false); }
  bool StartArray() { return open(true); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

 private:
  // number_event's receiver for the numbers not read as short digits.
  struct Converted {
    Reader& r;
    Want w;
    std::string& error;
    // Signed events come only for numbers written with a minus sign, which
    // no u64 accepts ("-0" included).
    bool Int64(std::int64_t v) { return r.put_number(w, false, 0, v == 0 ? -0.0 : static_cast<double>(v)); }
    bool Uint64(std::uint64_t v) { return r.put_number(w, true, v, static_cast<double>(v)); }
    bool Double(double v) { return r.put_number(w, false, 0, v); }
  };

  bool want(Want w) {
    next_ = w;
    return true;
  }

  bool repeated(std::string_view k) {
    error = "duplicate key `" + std::string(k) + "`";
    return false;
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

  bool put_u64(std::uint64_t u) {
    Frame& f = stack_.back();
    if (f.kind == Want::idx_entry)
      idx_->s = u;
    else if (f.field == 1)
      file_->s = u;
    else
      file_->c = u;
    return true;
  }

  bool put_number(Want w, bool is_unsigned, std::uint64_t u, double d) {
    if (w == Want::skip) return true;
    if (w == Want::u64 && is_unsigned) return put_u64(u);
    if (w != Want::f64) return false;
    idx_->m = d;  // the only f64 field
    return true;
  }

  // The innermost record's field being read.
  std::string& text_slot() {
    Frame& f = stack_.back();
    switch (f.kind) {
      case Want::manifest: return f.field == 0 ? manifest.version : manifest.exe;
      case Want::file_entry: return f.field == 0 ? file_->p : file_->h;
      default: return idx_->h;
    }
  }
  std::optional<std::string>& opt_slot() {
    Frame& f = stack_.back();
    if (f.kind == Want::file_entry) return file_->z;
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
      // Records are built where they end up; one that fails fails the whole
      // document, so a half-filled one is never seen.
      case Want::file_entry: file_ = &manifest.files.emplace_back(); break;
      case Want::idx_entry: break;  // placed by its key
      case Want::text_list:
        if (!is_array) return false;
        break;
      case Want::entry_list:
        if (!is_array) return false;
        // Bounded by the text too: a body of empty containers (`[][]…`)
        // counts one for every two bytes, but every real entry carries its
        // 64-digit digest, so none is shorter than 64 bytes.
        manifest.files.reserve(std::min(containers_at_most(text_), text_.size() / 64));
        break;
      case Want::idx_map:
        if (is_array) return false;
        // An entry with its 64-digit digest takes at least 92 bytes, so this
        // many buckets hold a whole index; spare buckets cost 8 bytes each,
        // less than counting the entries would take.
        installed.files.reserve(text_.size() / 92);
        break;
      default: return false;
    }
    stack_.push_back(Frame{w, is_array});
    return true;
  }

  bool close() {
    const Frame& f = stack_.back();
    while (!unknown_.empty() && unknown_.back().first == stack_.size()) unknown_.pop_back();
    const Shape* sh = shape_of(f.kind);
    bool complete = !sh || (f.seen & sh->required) == sh->required;
    stack_.pop_back();
    return complete;
  }

  Want next_;
  Want root_ = Want::skip;
  std::string_view text_;
  std::vector<Frame> stack_;
  FileEntry* file_ = nullptr;  // the manifest entry being read
  IdxEntry* idx_ = nullptr;    // the index entry being read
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
  Reader r(Want::manifest, text);
  auto read = read_strict(text, r);
  if (!read) return fail(failure_of(read));
  if (r.manifest.files.capacity() > r.manifest.files.size() + r.manifest.files.size() / 8)
    r.manifest.files.shrink_to_fit();
  return std::move(r.manifest);
}

Result<Installed, EventFailure> read_installed_events(std::string_view text) {
  Reader r(Want::installed, text);
  auto read = read_strict(text, r);
  if (!read) return fail(failure_of(read));
  return std::move(r.installed);
}

}  // namespace formats
}  // namespace vdm
