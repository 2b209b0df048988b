/*
 * Reads and writes JSON documents held as nlohmann::json. StrictBuilder receives read_strict's
 * events and builds the tree, failing on a repeated key unless a RepeatPolicy lets it through, in
 * which case the later value replaces the earlier or is parked in dropped_. The read_* functions
 * turn one value into a C++ type with error texts made from describe_json. RecordReader reads a
 * record given either as an object or as an array in the order of its field list, keeping only its
 * first error.
 */
#include "base/json.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <deque>
#include <iterator>
#include <limits>

#include "base/json_reader.hpp"

namespace vdm {
inline namespace base {

namespace {

using nlohmann::json;

// Builds the document from the reader's events. The open containers are kept
// as pointers; only the innermost one ever grows, so the pointers stay valid.
// A key that repeats in its object fails unless the policy lets the later
// value replace the earlier one (or, keeping the earlier, be read and dropped).
class StrictBuilder : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, StrictBuilder> {
 public:
  StrictBuilder(RepeatPolicy allow_repeat, RepeatKeeps keeps)
      : allow_repeat_(allow_repeat), keeps_(keeps) {}

  json root;
  std::string error;

  // Moves the parked values out; the deque is left with moved-from entries, so this is taken once,
  // after the parse.
  std::vector<DroppedRepeat> take_dropped() {
    return {std::make_move_iterator(dropped_.begin()), std::make_move_iterator(dropped_.end())};
  }

  bool Null() { return put(nullptr); }
  bool Bool(bool v) { return put(v); }
  // Only numbers written with a minus sign come as signed; "-0" becomes -0.0
  // so that no signed zero passes for an unsigned integer.
  bool Int(int v) { return Int64(v); }
  bool Int64(std::int64_t v) { return v == 0 ? put(-0.0) : put(v); }
  bool Uint(unsigned v) { return put(std::uint64_t{v}); }
  bool Uint64(std::uint64_t v) { return put(v); }
  bool Double(double v) { return put(v); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return number_event(*this, s, n); }
  // A number past a double's range is well-formed JSON: kept as an infinity,
  // which no typed reader accepts and the writers write as null, so a value
  // the reader skips may hold one.
  bool Overflow(bool negative) {
    constexpr double kInf = std::numeric_limits<double>::infinity();
    return put(negative ? -kInf : kInf);
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // Strings and keys alike must pass decoded_text_ok; a false return stops the read.
    if (!decoded_text_ok(s, n, error)) return false;
    return put(std::string(s, n));
  }

  bool StartObject() { return open(json::value_t::object); }
  bool StartArray() { return open(json::value_t::array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Each value event that follows a key is written through slot_, so Key only decides where the
  // next value goes: a new member, the existing member, or a parked entry.
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (!decoded_text_ok(s, n, error)) return false;
    std::string_view k(s, n);
    json& obj = *stack_.back();
    auto it = obj.find(k);
    if (it != obj.end()) {
      // The policy receives the depth (1 inside a top-level object), the key the object sits under
      // ("" at the top) and the repeated key. Example: {"a":1,"a":2} with later keeping makes
      // slot_ the existing "a", so 2 overwrites 1; with earlier keeping, 2 is parked as {1, "",
      // "a", 2} and "a" stays 1.
      if (!allow_repeat_ || !allow_repeat_(stack_.size(), keys_.back(), k)) {
        error = "duplicate key `" + std::string(k) + "`";
        return false;
      }
      // A dropped value gets a place of its own: it may hold repeats too.
      if (keeps_ == RepeatKeeps::earlier)
        slot_ = &dropped_.emplace_back(DroppedRepeat{stack_.size(), keys_.back(), std::string(k), {}})
                     .value;
      else
        slot_ = &*it;
    } else {
      slot_ = &obj[std::string(k)];
    }
    // Remembered so that open() can record the key under which a nested container sits, for the
    // policy's second argument.
    last_key_.assign(k);
    return true;
  }

 private:
  template <class V>
  json* place(V&& v) {
    // With nothing open, the value is the document itself.
    if (stack_.empty()) {
      root = json(std::forward<V>(v));
      return &root;
    }
    json& top = *stack_.back();
    // Array elements are appended; object members are written to the slot chosen by the preceding
    // Key.
    if (top.is_array()) {
      top.emplace_back(std::forward<V>(v));
      return &top.back();
    }
    *slot_ = json(std::forward<V>(v));
    return slot_;
  }

  template <class V>
  bool put(V&& v) {
    place(std::forward<V>(v));
    return true;
  }

  bool open(json::value_t kind) {
    if (!depth_ok(stack_.size(), error)) return false;
    // Containers inside arrays or at the top are recorded under the empty key.
    bool under_key = !stack_.empty() && stack_.back()->is_object();
    keys_.push_back(under_key ? last_key_ : std::string());
    // place() creates an empty container of that kind, and its address becomes the innermost open
    // container.
    stack_.push_back(place(kind));
    return true;
  }

  bool close() {
    stack_.pop_back();
    keys_.pop_back();
    return true;
  }

  RepeatPolicy allow_repeat_;
  RepeatKeeps keeps_;
  // Later values of kept-earlier repeats, in the text's order; stable addresses.
  std::deque<DroppedRepeat> dropped_;
  std::vector<json*> stack_;
  std::vector<std::string> keys_;  // the key each open container sits under
  std::string last_key_;
  json* slot_ = nullptr;
};

// An indent of -1 writes compact text and 2 writes two-space indentation; ensure_ascii is false,
// so UTF-8 text is written as it is.
template <class J>
std::string dump(const J& v, int indent) {
  // Texts reaching a writer were read strictly or built by the launcher; the
  // replacement handler only keeps a stray byte from throwing.
  return v.dump(indent, ' ', false, nlohmann::detail::error_handler_t::replace);
}

std::string quoted(const std::string& s) { return "\"" + s + "\""; }

std::string invalid_type(const json& v, std::string_view expected) {
  return "invalid type: " + describe_json(v) + ", expected " + std::string(expected);
}

}  // namespace

bool valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    // Runs of ASCII, the bulk of every document, eight bytes at a time.
    while (end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      // The mask tests the top bit of each of the eight bytes; any non-ASCII byte leaves the fast
      // path at that word for the byte checks below.
      if (w & 0x8080808080808080ull) break;
      p += 8;
    }
    if (p == end) break;
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    int len;
    unsigned lo = 0x80, hi = 0xBF;  // range of the second byte
    // C0 and C1 would only start overlong two-byte forms, and lead bytes 80 to BF and F5 to FF
    // start nothing, so all of these fall to the final else.
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      // Example: E0 80 80 would be an overlong U+0000, refused because the second byte must be at
      // least A0; E0 A0 80 (U+0800) passes.
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    // A sequence cut off by the end of the text fails instead of reading past it.
    if (end - p < len) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (int i = 2; i < len; ++i)
      if (p[i] < 0x80 || p[i] > 0xBF) return false;
    p += len;
  }
  return true;
}

Result<json, std::string> parse_strict(std::string_view text) {
  // No policy means any repeated key fails.
  return parse_strict(text, nullptr);
}

Result<json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat) {
  return parse_strict(text, allow_repeat, RepeatKeeps::later);
}

Result<json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat,
                                       RepeatKeeps keeps) {
  StrictBuilder b(allow_repeat, keeps);
  // On a failed read the partly built root is dropped and only the error text is returned.
  if (auto read = read_strict(text, b); !read) return fail(std::move(read.error()));
  return std::move(b.root);
}

Result<json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat,
                                       std::vector<DroppedRepeat>& dropped) {
  // Kept-earlier repeats are read whole and handed back in the text's order.
  StrictBuilder b(allow_repeat, RepeatKeeps::earlier);
  if (auto read = read_strict(text, b); !read) return fail(std::move(read.error()));
  dropped = b.take_dropped();
  return std::move(b.root);
}

// A policy that lets every repeat through, at any depth and under any key.
bool any_repeat(std::size_t, std::string_view, std::string_view) { return true; }

std::string to_text(const json& v) { return dump(v, -1); }
std::string to_text(const nlohmann::ordered_json& v) { return dump(v, -1); }
std::string to_pretty_text(const json& v) { return dump(v, 2); }
std::string to_pretty_text(const nlohmann::ordered_json& v) { return dump(v, 2); }

std::string describe_json(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean:
      return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case json::value_t::string: return "string " + quoted(v.get<std::string>());
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer `" + v.dump() + "`";
    case json::value_t::number_float:
      // Infinities come from numbers past a double's range, so they are described as out of range
      // instead of by their text.
      if (!std::isfinite(v.get<double>())) return "number out of range";
      return "floating point `" + v.dump() + "`";
    case json::value_t::object: return "map";
    case json::value_t::array: return "sequence";
    default: return "value";
  }
}

Result<std::string, std::string> read_text(const json& v) {
  if (!v.is_string()) return fail(invalid_type(v, "a string"));
  return v.get<std::string>();
}

Result<std::optional<std::string>, std::string> read_opt_text(const json& v) {
  if (v.is_null()) return std::optional<std::string>();
  if (!v.is_string()) return fail(invalid_type(v, "a string or null"));
  return std::optional<std::string>(v.get<std::string>());
}

Result<std::uint64_t, std::string> read_u64(const json& v) {
  // Parsed text gives integers without a minus sign as unsigned; fractions,
  // exponents and numbers past 64 bits come out as floating point. Signed
  // values are accepted when not negative, for values built in code.
  if (v.is_number_unsigned()) return v.get<std::uint64_t>();
  // Example: a code-built -5 gives "invalid value: integer `-5`, expected u64", while 1.5 gives
  // "invalid type: floating point `1.5`, expected u64".
  if (v.is_number_integer()) {
    if (v.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(v.get<std::int64_t>());
    return fail("invalid value: " + describe_json(v) + ", expected u64");
  }
  return fail(invalid_type(v, "u64"));
}

Result<std::uint32_t, std::string> read_u32(const json& v) {
  auto n = read_u64(v);
  // A negative integer gets a u32 message here instead of read_u64's u64 one; other failures are
  // reported as a wrong type.
  if (!n)
    return fail(v.is_number_integer() ? "invalid value: " + describe_json(v) + ", expected u32"
                                      : invalid_type(v, "u32"));
  // Example: 4294967296 passes read_u64 but is one past the u32 maximum, so it fails as an invalid
  // value.
  if (n.value() > std::numeric_limits<std::uint32_t>::max())
    return fail("invalid value: " + describe_json(v) + ", expected u32");
  return static_cast<std::uint32_t>(n.value());
}

Result<double, std::string> read_f64(const json& v) {
  if (!v.is_number()) return fail(invalid_type(v, "f64"));
  // Overflowed numbers are numbers too, so infinities are refused here.
  if (!std::isfinite(v.get<double>())) return fail(invalid_type(v, "f64"));
  return v.get<double>();
}

Result<bool, std::string> read_bool(const json& v) {
  if (!v.is_boolean()) return fail(invalid_type(v, "a boolean"));
  return v.get<bool>();
}

Result<std::vector<std::string>, std::string> read_text_list(const json& v) {
  if (!v.is_array()) return fail(invalid_type(v, "a sequence"));
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    // The first element that is not a string fails the whole list.
    if (!item.is_string()) return fail(invalid_type(item, "a string"));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// ---------------------------------------------------------------------------

RecordReader::RecordReader(const json& value, std::string record,
                           std::initializer_list<std::string_view> fields)
    : value_(value), record_(std::move(record)), fields_(fields) {
  // An array lists fields by position and may be shorter than the field list, with the missing
  // trailing fields read as absent; a longer one fails.
  if (value_.is_array()) {
    if (value_.size() > fields_.size())
      set_error("invalid length " + std::to_string(value_.size()) + ", expected at most " +
                std::to_string(fields_.size()) + " elements");
  } else if (!value_.is_object()) {
    set_error(invalid_type(value_, record_));
  }
}

void RecordReader::set_error(const std::string& message) {
  // Only the first error is kept, with later failures ignored, so a caller can read every field
  // and then check once.
  if (error_.empty()) error_ = record_ + ": " + message;
}

void RecordReader::set_nested_error(std::string_view key, std::string message) {
  if (error_.empty()) error_ = record_ + ": field `" + std::string(key) + "`: " + message;
}

const json* RecordReader::find(std::string_view key) const {
  // Once ok() is false every key is absent, so later reads return their defaults.
  if (!ok()) return nullptr;
  if (value_.is_object()) {
    auto it = value_.find(key);
    return it == value_.end() ? nullptr : &*it;
  }
  // Example: with fields {"name", "size", "hash"} and the array ["a", 3], "size" is index 1 and
  // gives 3, while "hash" is index 2, past the array's 2 elements, and is absent.
  auto pos = std::find(fields_.begin(), fields_.end(), key);
  if (pos == fields_.end()) return nullptr;
  auto index = static_cast<std::size_t>(pos - fields_.begin());
  return index < value_.size() ? &value_[index] : nullptr;
}

const json* RecordReader::lookup(std::string_view key, bool required) {
  const json* v = find(key);
  // An absent optional field is no error; a required one is reported only while no earlier error
  // stands.
  if (!v && required && ok()) set_error("missing field `" + std::string(key) + "`");
  return v;
}

template <class T, class F>
T RecordReader::typed(std::string_view key, bool required, T def, F&& read) {
  const json* v = lookup(key, required);
  if (!v) return def;
  auto r = read(*v);
  // A present value of the wrong type fails even for an optional field, with the error naming the
  // field; only an absent field falls back to def quietly.
  if (!r) {
    set_nested_error(key, std::move(r.error()));
    return def;
  }
  return std::move(r.value());
}

std::string RecordReader::text(std::string_view key) {
  // Required readers return empty, 0 or false on failure, so their results mean nothing unless the
  // reader is still ok.
  return typed<std::string>(key, true, {}, read_text);
}
std::uint64_t RecordReader::u64(std::string_view key) {
  return typed<std::uint64_t>(key, true, 0, read_u64);
}
double RecordReader::f64(std::string_view key) { return typed<double>(key, true, 0.0, read_f64); }
bool RecordReader::boolean(std::string_view key) {
  return typed<bool>(key, true, false, read_bool);
}
std::string RecordReader::text_or(std::string_view key, std::string def) {
  return typed<std::string>(key, false, std::move(def), read_text);
}
std::optional<std::string> RecordReader::opt_text(std::string_view key,
                                                  std::optional<std::string> def) {
  // Unlike text_or, an explicit null is accepted here and read as none, not as the default.
  return typed<std::optional<std::string>>(key, false, std::move(def), read_opt_text);
}
std::uint32_t RecordReader::u32_or(std::string_view key, std::uint32_t def) {
  return typed<std::uint32_t>(key, false, def, read_u32);
}
bool RecordReader::boolean_or(std::string_view key, bool def) {
  return typed<bool>(key, false, def, read_bool);
}
std::vector<std::string> RecordReader::text_list_or(std::string_view key,
                                                    std::vector<std::string> def) {
  return typed<std::vector<std::string>>(key, false, std::move(def), read_text_list);
}

}  // namespace base
}  // namespace vdm
