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

#include <cstddef>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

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
// Full-precision numbers, so every double written in its shortest form
// reads back to the same value; nothing but RFC 8259 JSON.
inline constexpr unsigned kFlags = rapidjson::kParseStopWhenDoneFlag |
                                   rapidjson::kParseFullPrecisionFlag;
}  // namespace json_detail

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
