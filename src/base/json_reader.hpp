// The strict reading pass under every JSON document the launcher reads: an
// event reader (RapidJSON's SAX reader, recursive descent with no tree of its
// own) run over the whole text, with the rules all documents share:
//
// - valid UTF-8 without a byte-order mark, exactly one value, and nothing but
//   space, tab, LF or CR after it (a NUL byte included);
// - no container nested deeper than kMaxJsonDepth levels, checked by the
//   handler on every open (`depth_ok`), so the descent never goes deeper;
// - a string decoded from escapes must be UTF-8 too (`decoded_text_ok`: the
//   reader turns a lone "\udc00" into bytes that are not); read_strict checks
//   every string and key before the handler sees it.
//
// The handler decides everything else: which repeated keys fail, which values
// it keeps. Typed readers (the manifest, the installed index) are handlers
// that fill their records straight from the events; parse_strict is one that
// builds a generic value.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <system_error>
#include <string>
#include <string_view>

// Strings and white space scanned 16 bytes at a time (SSE2 is part of every
// x86-64 processor; SSE4.2 is not, so RapidJSON's SSE4.2 paths stay off).
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif
// RapidJSON 1.1 adds to its stack's null pointer before the first growth
// (internal/stack.h, Reserve): harmless, but the sanitizer builds stop on it.
#if defined(__clang__)
#pragma clang attribute push(__attribute__((no_sanitize("pointer-overflow"))), apply_to = function)
#endif
#include <rapidjson/reader.h>
#if defined(__clang__)
#pragma clang attribute pop
#endif

#include "base/result.hpp"

namespace vdm::inline base {

// Deeper documents are refused: nothing the launcher reads nests this far, and
// the readers and writers recurse once per level.
inline constexpr std::size_t kMaxJsonDepth = 128;

// True when one more container may open inside `open_levels` open ones; else
// sets `error`.
bool depth_ok(std::size_t open_levels, std::string& error);

// True when a decoded string or key is UTF-8; else sets `error`.
bool decoded_text_ok(const char* s, std::size_t n, std::string& error);

namespace json_detail {
Status<std::string> check_text(std::string_view text);
Status<std::string> check_end(std::string_view text, std::size_t stopped_at,
                              rapidjson::ParseResult result, const std::string& handler_error);
// Numbers come as their text and are converted by number_event, so nothing
// of RapidJSON's own decimal conversion runs; nothing but RFC 8259 JSON. The
// pass runs in situ on a private copy of the text: strings and numbers reach
// the handler as pointers into that copy, never copied to the reader's stack,
// and its strings and white space are scanned by the SSE2 paths, which
// RapidJSON has only for NUL-terminated texts.
inline constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                                   rapidjson::kParseNumbersAsStringsFlag |
                                   rapidjson::kParseInsituFlag;
// The same pass over the text where it lies, strings scanned byte by byte.
inline constexpr unsigned kScalarFlags =
    rapidjson::kParseStopWhenDoneFlag | rapidjson::kParseNumbersAsStringsFlag;
bool out_of_range_is_underflow(std::string_view number);

// RapidJSON 1.1's SSE2 string scan stops only at control bytes up to 0x19, so
// a raw byte from 0x1A to 0x1F inside a string would pass it; such a text
// (never valid JSON) is read by the scalar pass, which refuses it with
// RapidJSON's own message.
bool simd_scans_hold(std::string_view text);

// The text, a NUL after it, and zeros up to the next 16 bytes past that, so
// the 16-byte scans never read outside the copy.
class InsituText {
 public:
  explicit InsituText(std::string_view text);
  char* data() { return bytes_.get(); }

 private:
  std::unique_ptr<char[]> bytes_;
};

// Whether a decoded string may hold a lone surrogate: only a "\u" escape
// can make one, so a text without that pair needs no check per string.
inline bool may_decode_surrogates(std::string_view text) {
  return text.find("\\u") != std::string_view::npos;
}

// Hands every event on to `h`, checking decoded strings and keys first where
// the text may need it.
template <class Handler>
class Checked {
 public:
  Checked(Handler& h, bool check_decoded) : h_(h), check_(check_decoded) {}
  bool Null() { return h_.Null(); }
  bool Bool(bool v) { return h_.Bool(v); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    return h_.RawNumber(s, n, copy);
  }
  bool String(const char* s, rapidjson::SizeType n, bool copy) {
    if (check_ && !decoded_text_ok(s, n, h_.error)) return false;
    return h_.String(s, n, copy);
  }
  bool Key(const char* s, rapidjson::SizeType n, bool copy) {
    if (check_ && !decoded_text_ok(s, n, h_.error)) return false;
    return h_.Key(s, n, copy);
  }
  bool StartObject() { return h_.StartObject(); }
  bool EndObject(rapidjson::SizeType n) { return h_.EndObject(n); }
  bool StartArray() { return h_.StartArray(); }
  bool EndArray(rapidjson::SizeType n) { return h_.EndArray(n); }
  // Never called under kParseNumbersAsStringsFlag.
  bool Int(int) { return false; }
  bool Uint(unsigned) { return false; }
  bool Int64(std::int64_t) { return false; }
  bool Uint64(std::uint64_t) { return false; }
  bool Double(double) { return false; }

 private:
  Handler& h_;
  bool check_;
};
}  // namespace json_detail

// Whether a number's text is an integer (no fraction, no exponent).
inline bool integer_text(const char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (s[i] == '.' || s[i] == 'e' || s[i] == 'E') return false;
  return true;
}

// A number's text as the event a handler takes, converted without the
// locale and rounded exactly: Uint64 for an integer without a minus sign,
// Int64 for one with it (so "-0" is Int64(0)), Double for a fraction, an
// exponent or an integer past 64 bits; a value past the double range fails,
// one too small for it is a signed zero. Handlers call it from RawNumber.
template <class Handler>
bool number_event(Handler& h, const char* s, std::size_t n) {
  const char* end = s + n;
  if (integer_text(s, n)) {
    if (s[0] == '-') {
      std::int64_t v = 0;
      if (std::from_chars(s, end, v).ec == std::errc()) return h.Int64(v);
    } else {
      std::uint64_t v = 0;
      if (std::from_chars(s, end, v).ec == std::errc()) return h.Uint64(v);
    }
  }
  double d = 0.0;
  auto r = std::from_chars(s, end, d);
  if (r.ec == std::errc::result_out_of_range &&
      json_detail::out_of_range_is_underflow(std::string_view(s, n))) {
    d = s[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != end) {
    h.error = "number out of range: " + std::string(s, n);
    return false;
  }
  return h.Double(d);
}

// Runs `handler` (a RapidJSON SAX handler with a public `std::string error`
// that it sets whenever it returns false) over `text` by the rules above.
// Strings and numbers handed to it live only until the call returns.
template <class Handler>
Status<std::string> read_strict(std::string_view text, Handler& handler) {
  if (auto checked = json_detail::check_text(text); !checked) return checked;
  json_detail::Checked<Handler> checked(handler, json_detail::may_decode_surrogates(text));
  rapidjson::Reader reader;
  rapidjson::ParseResult r;
  std::size_t stopped_at = 0;
  if (json_detail::simd_scans_hold(text)) {
    json_detail::InsituText copy(text);
    rapidjson::InsituStringStream in(copy.data());
    r = reader.Parse<json_detail::kFlags>(in, checked);
    stopped_at = in.Tell();
  } else {
    rapidjson::MemoryStream in(text.data(), text.size());
    r = reader.Parse<json_detail::kScalarFlags>(in, checked);
    stopped_at = in.Tell();
  }
  return json_detail::check_end(text, stopped_at, r, handler.error);
}

}  // namespace vdm::inline base
