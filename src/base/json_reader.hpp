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
//   every string and key before the handler sees it;
// - every number well-formed by RFC 8259, however big: the handler gets its
//   text and decides (number_event converts it).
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
#include <vector>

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

namespace vdm {
inline namespace base {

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
// Whether a well-formed number that no double holds is too small for one
// rather than too big: its value is below 1 in magnitude. Read from the place
// of its first nonzero digit and its exponent, exactly, however long the text.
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

// Where a number lies in the text: [begin, end).
struct NumberSpan {
  std::size_t begin;
  std::size_t end;
};

// RapidJSON's own number scan refuses, as too big for a double, a number
// with an exponent past 308 or an integer part past about 308 digits, even
// when its value would fit ("0e400"), before any handler sees it. Such a
// number is still JSON, and a handler skipping the value under an unknown
// key must be able to skip it. So a text refused that way is read again with
// a stand-in of the same length ("0e000", "-0e00") written over every
// well-formed number of `copy` (the in-situ copy of `text`) whose integer
// part has more than 300 digits or whose exponent is above 300; the handler
// gets the number's own text in its place. Returns the numbers replaced, in
// text order.
std::vector<NumberSpan> stand_in_big_numbers(std::string_view text, char* copy);

// Hands every event on to `h`, checking decoded strings and keys first where
// the text may need it, and giving a stand-in number's own text in its place.
template <class Handler>
class Checked {
 public:
  Checked(Handler& h, bool check_decoded) : h_(h), check_(check_decoded) {}
  Checked(Handler& h, bool check_decoded, std::string_view text, const char* copy,
          const std::vector<NumberSpan>& stand_ins)
      : h_(h),
        check_(check_decoded),
        text_(text),
        copy_(copy),
        next_(stand_ins.data()),
        last_(stand_ins.data() + stand_ins.size()) {}
  bool Null() { return h_.Null(); }
  bool Bool(bool v) { return h_.Bool(v); }
  // In situ the number's text lies where it lies in the copy, so its place
  // tells a stand-in.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool copy) {
    if (next_ != last_ && s == copy_ + next_->begin) {
      const NumberSpan own = *next_++;
      return h_.RawNumber(text_.data() + own.begin,
                          static_cast<rapidjson::SizeType>(own.end - own.begin), true);
    }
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
  std::string_view text_;
  const char* copy_ = nullptr;
  const NumberSpan* next_ = nullptr;  // the next stand-in to come
  const NumberSpan* last_ = nullptr;
};

// One in-situ pass of `text` into `handler`; where it stopped goes to `stopped_at`.
template <class Handler>
rapidjson::ParseResult parse_insitu(std::string_view text, Handler& handler, bool check_decoded,
                                    bool stand_in_big, std::size_t& stopped_at) {
  InsituText copy(text);
  std::vector<NumberSpan> stand_ins;
  if (stand_in_big) stand_ins = stand_in_big_numbers(text, copy.data());
  Checked<Handler> checked(handler, check_decoded, text, copy.data(), stand_ins);
  rapidjson::InsituStringStream in(copy.data());
  rapidjson::Reader reader;
  auto r = reader.Parse<kFlags>(in, checked);
  stopped_at = in.Tell();
  return r;
}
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
// exponent or an integer past 64 bits; one too small for a double is a signed
// zero. A value past the double range goes to the handler's
// `Overflow(bool negative)` when it has one, and fails otherwise. Handlers
// call it from RawNumber.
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
  const bool out_of_range = r.ec == std::errc::result_out_of_range;
  if (out_of_range && json_detail::out_of_range_is_underflow(std::string_view(s, n))) {
    d = s[0] == '-' ? -0.0 : 0.0;
  } else if (out_of_range || r.ec != std::errc() || r.ptr != end) {
    if constexpr (requires { h.Overflow(true); })
      if (out_of_range) return h.Overflow(s[0] == '-');
    h.error = "number out of range: " + std::string(s, n);
    return false;
  }
  return h.Double(d);
}

// Runs `handler` (a copyable RapidJSON SAX handler with a public
// `std::string error` that it sets whenever it returns false) over `text` by
// the rules above. Strings and numbers handed to it live only until the call
// returns: a handler copies what it keeps. A text holding a number too big
// for RapidJSON's scan is read twice, the second time by a fresh copy of the
// handler as it was given.
template <class Handler>
Status<std::string> read_strict(std::string_view text, Handler& handler) {
  if (auto checked = json_detail::check_text(text); !checked) return checked;
  const bool check_decoded = json_detail::may_decode_surrogates(text);
  rapidjson::ParseResult r;
  std::size_t stopped_at = 0;
  if (json_detail::simd_scans_hold(text)) {
    const Handler fresh = handler;
    r = json_detail::parse_insitu(text, handler, check_decoded, false, stopped_at);
    if (r.Code() == rapidjson::kParseErrorNumberTooBig) {
      handler = fresh;
      r = json_detail::parse_insitu(text, handler, check_decoded, true, stopped_at);
    }
  } else {
    // Never JSON: the pass only finds where it fails.
    json_detail::Checked<Handler> checked(handler, check_decoded);
    rapidjson::Reader reader;
    rapidjson::MemoryStream in(text.data(), text.size());
    r = reader.Parse<json_detail::kScalarFlags>(in, checked);
    stopped_at = in.Tell();
  }
  return json_detail::check_end(text, stopped_at, r, handler.error);
}

}  // namespace base
}  // namespace vdm
