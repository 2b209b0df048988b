// Strict JSON reading and the two writing forms every file and reply uses.
//
// Reading (parse_strict, on base/json_reader.hpp): the text must be valid
// UTF-8 and hold exactly one JSON value, at most 128 levels deep, with only
// space, tab, LF or CR around it. A byte-order mark or anything after the
// value (a NUL byte too) is a failure; a key given twice in one object is one
// unless the caller's RepeatPolicy lets it repeat. The failure text says what
// went wrong and where. A number too big for a double reads as an infinity
// of its sign: no typed reader takes one (read_f64 refuses it too), so such a
// value fails where a record reads it and is skipped where it does not; the
// writers write it as null. One too small reads as a zero of its sign. The
// value decides which, as strtod does, never the text's look.
//
// Typed records are read with RecordReader, which applies the common record
// rules: unknown keys are skipped, a record may be an object or an array of
// its values in field order (longer than the field list is a failure), a
// missing required field is a failure, a missing optional one takes the
// default the caller gives. Every error names the record ("struct Manifest").
//
//   Result<Latest, std::string> read_latest(const nlohmann::json& v) {
//     RecordReader r(v, "struct Latest", {"manifest"});
//     Latest out;
//     out.manifest = r.text("manifest");
//     return r.finish(std::move(out));
//   }
//
// Accessors never throw; the first error is kept and later accessors return
// defaults, so a reader is a straight list of fields ending in finish().
//
// Writing: generic objects are nlohmann::json (keys in ascending byte order);
// records that keep their declared key order are built as
// nlohmann::ordered_json. to_text gives the compact form, to_pretty_text the
// two-space indented one. Doubles come out in the shortest form that reads
// back to the same value, whole numbers keeping ".0" (1.0, 1700000000000.5).
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool valid_utf8(std::string_view text);

// The whole text as one JSON value, by the strict rules above.
Result<nlohmann::json, std::string> parse_strict(std::string_view text);

// Where a key may repeat. `allow_repeat(depth, parent, key)` is asked when
// `key` repeats in an object: `depth` is the object's nesting level (the top
// value is 1) and `parent` the key the object sits under in its parent object
// (empty when its parent is an array or it is the top value). True lets the
// later value replace the earlier one; without a policy every repeat fails.
using RepeatPolicy = bool (*)(std::size_t depth, std::string_view parent, std::string_view key);
Result<nlohmann::json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat);
// Which value of a repeat the policy lets through is kept. The earlier one
// serves a reader that meets the values in the text's order and stops at the
// first one it cannot take (the record readers' second reading, formats.cpp):
// the later value is still read, and must be well-formed, but is dropped.
enum class RepeatKeeps { later, earlier };
Result<nlohmann::json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat,
                                                 RepeatKeeps keeps);
// A later value a repeat dropped (RepeatKeeps::earlier), with where it lay:
// the depth of its object, the key that object sits under, its own key.
struct DroppedRepeat {
  std::size_t depth;     // as the policy is told
  std::string parent;    // as the policy is told
  std::string key;       // the repeated key
  nlohmann::json value;  // the dropped value
};
// The same, also giving every dropped value in the text's order, for a reader
// that must read each of them too (a map whose later entry wins, where every
// entry must still be readable).
Result<nlohmann::json, std::string> parse_strict(std::string_view text, RepeatPolicy allow_repeat,
                                                 std::vector<DroppedRepeat>& dropped);
// The policy of documents with no rule against repeats (the content feed,
// page messages): the later value wins everywhere.
bool any_repeat(std::size_t depth, std::string_view parent, std::string_view key);

// Compact form (no white space at all).
std::string to_text(const nlohmann::json& v);
std::string to_text(const nlohmann::ordered_json& v);
// Pretty form: two-space indent, "key": value, no newline after the end.
std::string to_pretty_text(const nlohmann::json& v);
std::string to_pretty_text(const nlohmann::ordered_json& v);

// A short description of a value's kind for error texts: "string \"abc\"",
// "integer `-1`", "floating point `4.0`", "null", "map", "sequence", ...
std::string describe_json(const nlohmann::json& v);

// Typed readers of single values, for use inside record readers and for
// command arguments. Errors read "invalid type: integer `-1`, expected u64".
Result<std::string, std::string> read_text(const nlohmann::json& v);
Result<std::optional<std::string>, std::string> read_opt_text(const nlohmann::json& v);
Result<std::uint64_t, std::string> read_u64(const nlohmann::json& v);
Result<std::uint32_t, std::string> read_u32(const nlohmann::json& v);
Result<double, std::string> read_f64(const nlohmann::json& v);
Result<bool, std::string> read_bool(const nlohmann::json& v);
Result<std::vector<std::string>, std::string> read_text_list(const nlohmann::json& v);

class RecordReader {
 public:
  // `fields` is the record's field list in declared order (the array form
  // reads positions against it). A value that is neither an object nor an
  // array, or an array longer than `fields`, sets the error at once.
  RecordReader(const nlohmann::json& value, std::string record,
               std::initializer_list<std::string_view> fields);

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  const std::string& record() const { return record_; }

  // The raw value of a field, or null when it is absent (or the reader failed).
  const nlohmann::json* find(std::string_view key) const;

  // Required fields: absence is an error "missing field `key`".
  std::string text(std::string_view key);
  std::uint64_t u64(std::string_view key);
  double f64(std::string_view key);
  bool boolean(std::string_view key);

  // Optional fields: absence gives `def`.
  std::string text_or(std::string_view key, std::string def);
  std::optional<std::string> opt_text(std::string_view key,
                                      std::optional<std::string> def = std::nullopt);
  std::uint32_t u32_or(std::string_view key, std::uint32_t def);
  bool boolean_or(std::string_view key, bool def);
  std::vector<std::string> text_list_or(std::string_view key, std::vector<std::string> def = {});

  // A list of nested records; `read` is (const nlohmann::json&) ->
  // Result<T, std::string>. Required unless `optional` is given.
  template <class T, class F>
  std::vector<T> list(std::string_view key, F&& read, bool optional = false) {
    std::vector<T> out;
    const nlohmann::json* v = lookup(key, !optional);
    if (!v) return out;
    if (!v->is_array()) {
      set_error("invalid type: " + describe_json(*v) + ", expected a sequence");
      return out;
    }
    out.reserve(v->size());
    for (const auto& item : *v) {
      auto r = read(item);
      if (!r) {
        set_nested_error(key, std::move(r.error()));
        return {};
      }
      out.push_back(std::move(r.value()));
    }
    return out;
  }

  // A field read by a caller-given reader `fn` (const nlohmann::json&) ->
  // std::string, empty for success; absence is an error unless `optional`,
  // in which case `fn` is not called.
  template <class F>
  void field(std::string_view key, F&& fn, bool optional = false) {
    const nlohmann::json* v = lookup(key, !optional);
    if (!v) return;
    std::string err = fn(*v);
    if (!err.empty()) set_nested_error(key, std::move(err));
  }

  // The value when every field read well, else the first error.
  template <class T>
  Result<T, std::string> finish(T value) {
    if (!ok()) return fail(error_);
    return value;
  }

  // Records a failure against this record (prefixed with its name).
  void set_error(const std::string& message);

 private:
  const nlohmann::json* lookup(std::string_view key, bool required);
  template <class T, class F>
  T typed(std::string_view key, bool required, T def, F&& read);
  void set_nested_error(std::string_view key, std::string message);

  const nlohmann::json& value_;
  std::string record_;
  std::vector<std::string_view> fields_;
  std::string error_;
};

}  // namespace base
}  // namespace vdm
