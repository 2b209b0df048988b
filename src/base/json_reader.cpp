#include "base/json_reader.hpp"

#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <rapidjson/error/en.h>

#include "base/json.hpp"

namespace vdm::inline base {

bool depth_ok(std::size_t open_levels, std::string& error) {
  if (open_levels < kMaxJsonDepth) return true;
  error = "nesting deeper than " + std::to_string(kMaxJsonDepth) + " levels";
  return false;
}

bool decoded_text_ok(const char* s, std::size_t n, std::string& error) {
  // The text was checked whole before reading, so only an escape can have
  // produced a surrogate's encoding (0xED 0xA0..0xBF).
  const char* end = s + n;
  for (const char* p = s; (p = static_cast<const char*>(std::memchr(p, '\xED', end - p)));) {
    if (++p < end && static_cast<unsigned char>(*p) >= 0xA0) {
      error = "lone surrogate in a \\u escape";
      return false;
    }
  }
  return true;
}

namespace json_detail {

InsituText::InsituText(std::string_view text)
    : bytes_(std::make_unique_for_overwrite<char[]>(text.size() + 17)) {
  std::memcpy(bytes_.get(), text.data(), text.size());
  std::memset(bytes_.get() + text.size(), 0, 17);
}

bool simd_scans_hold(std::string_view text) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // b - 0x1A, unsigned, is below 6 exactly for 0x1A..0x1F.
  const __m128i low = _mm_set1_epi8(0x1A);
  const __m128i five = _mm_set1_epi8(5);
  for (; i + 16 <= text.size(); i += 16) {
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text.data() + i));
    __m128i t = _mm_sub_epi8(b, low);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(t, five), t)) != 0) return false;
  }
#endif
  for (; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x1A && c <= 0x1F) return false;
  }
  return true;
}

bool out_of_range_is_underflow(std::string_view number) {
  auto e = number.find_first_of("eE");
  return e != std::string_view::npos && e + 1 < number.size() && number[e + 1] == '-';
}

Status<std::string> check_text(std::string_view text) {
  if (text.size() >= 3 && static_cast<unsigned char>(text[0]) == 0xEF &&
      static_cast<unsigned char>(text[1]) == 0xBB && static_cast<unsigned char>(text[2]) == 0xBF)
    return fail(std::string("byte-order mark before the value"));
  if (!valid_utf8(text)) return fail(std::string("invalid UTF-8"));
  return ok_status<std::string>();
}

Status<std::string> check_end(std::string_view text, std::size_t stopped_at,
                              rapidjson::ParseResult result, const std::string& handler_error) {
  if (result.IsError()) {
    if (result.Code() == rapidjson::kParseErrorTermination && !handler_error.empty())
      return fail(handler_error);
    return fail(std::string(rapidjson::GetParseError_En(result.Code())) + " at offset " +
                std::to_string(result.Offset()));
  }
  auto rest = text.find_first_not_of(" \t\n\r", stopped_at);
  if (rest != std::string_view::npos)
    return fail("expected end of input after the value, at offset " + std::to_string(rest));
  return ok_status<std::string>();
}

}  // namespace json_detail
}  // namespace vdm::inline base
