// The strict reading pass under every JSON document the launcher reads: an
// event reader (RapidJSON's SAX reader, recursive descent with no tree of its
// own) run over the whole text, with the rules all documents share:
//
// - valid UTF-8 without a byte-order mark, exactly one value, and nothing but
//   space, tab, LF or CR after it (a NUL byte included);
// - no container nested deeper than kMaxJsonDepth levels, checked by the
//   handler on every open (`depth_ok`), so the descent never goes deeper;
// - a string decoded from escapes must be UTF-8 too (`decoded_text_ok`: the
//   reader turns a lone "\udc00" into bytes that are not).
//
// The handler decides everything else: which repeated keys fail, which values
// it keeps. Typed readers (the manifest, the installed index) are handlers
// that fill their records straight from the events; parse_strict is one that
// builds a generic value.
#pragma once

#include <charconv>
#include <cstddef>
#include <cstdint>
#include <system_error>
#include <string>
#include <string_view>

// Strings and white space scanned 16 bytes at a time (SSE2 is part of every
// x86-64 processor).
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
// of RapidJSON's own decimal conversion runs; nothing but RFC 8259 JSON.
inline constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                                   rapidjson::kParseNumbersAsStringsFlag;
bool out_of_range_is_underflow(std::string_view number);
}  // namespace json_detail

// A number's text as the event a handler takes, converted without the
// locale and rounded exactly: Uint64 for an integer without a minus sign,
// Int64 for one with it (so "-0" is Int64(0)), Double for a fraction, an
// exponent or an integer past 64 bits; a value past the double range fails,
// one too small for it is a signed zero. Handlers call it from RawNumber.
template <class Handler>
bool number_event(Handler& h, const char* s, std::size_t n) {
  const char* end = s + n;
  std::string_view text(s, n);
  if (text.find_first_of(".eE") == std::string_view::npos) {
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
  if (r.ec == std::errc::result_out_of_range && json_detail::out_of_range_is_underflow(text)) {
    d = s[0] == '-' ? -0.0 : 0.0;
  } else if (r.ec != std::errc() || r.ptr != end) {
    h.error = "number out of range: " + std::string(text);
    return false;
  }
  return h.Double(d);
}

// Runs `handler` (a RapidJSON SAX handler with a public `std::string error`
// that it sets whenever it returns false) over `text` by the rules above.
template <class Handler>
Status<std::string> read_strict(std::string_view text, Handler& handler) {
  if (auto checked = json_detail::check_text(text); !checked) return checked;
  rapidjson::MemoryStream in(text.data(), text.size());
  rapidjson::Reader reader;
  rapidjson::ParseResult r = reader.Parse<json_detail::kFlags>(in, handler);
  return json_detail::check_end(text, in.Tell(), r, handler.error);
}

}  // namespace vdm::inline base
