#include "base/json_reader.hpp"

#include <cstdint>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <rapidjson/error/en.h>

#include "base/json.hpp"

namespace vdm {
inline namespace base {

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

namespace {

bool digit_at(std::string_view t, std::size_t i) { return i < t.size() && t[i] >= '0' && t[i] <= '9'; }

// The end of the number starting at `i` when it is well-formed JSON, else
// npos; `int_digits` and `exponent` (a positive one, 0 for a negative one,
// capped) say how big it may be.
std::size_t number_end(std::string_view t, std::size_t i, std::size_t& int_digits,
                       unsigned& exponent) {
  if (i < t.size() && t[i] == '-') ++i;
  const std::size_t int_start = i;
  if (!digit_at(t, i)) return std::string_view::npos;
  if (t[i] == '0')
    ++i;
  else
    while (digit_at(t, i)) ++i;
  int_digits = i - int_start;
  if (i < t.size() && t[i] == '.') {
    if (!digit_at(t, ++i)) return std::string_view::npos;
    while (digit_at(t, i)) ++i;
  }
  exponent = 0;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    if (!digit_at(t, i)) return std::string_view::npos;
    for (; digit_at(t, i); ++i)
      if (!negative && exponent < 100000) exponent = exponent * 10 + unsigned(t[i] - '0');
  }
  return i;
}

}  // namespace

std::vector<NumberSpan> stand_in_big_numbers(std::string_view text, char* copy) {
  std::vector<NumberSpan> out;
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      // Past the string: the scan never stops inside one, where digits are text.
      for (++i; i < text.size() && text[i] != '"'; ++i)
        if (text[i] == '\\') ++i;
      ++i;
      continue;
    }
    if (c != '-' && (c < '0' || c > '9')) {
      ++i;
      continue;
    }
    std::size_t int_digits = 0;
    unsigned exponent = 0;
    const std::size_t end = number_end(text, i, int_digits, exponent);
    if (end == std::string_view::npos) {
      ++i;  // not a number: RapidJSON refuses it on its own
      continue;
    }
    if (int_digits > 300 || exponent > 300) {
      // "0e" and zeros, as long as the number (at least "1e301"): it ends
      // in an exponent, so what follows the number cannot extend it.
      std::size_t at = i + (c == '-');
      copy[at] = '0';
      copy[at + 1] = 'e';
      std::memset(copy + at + 2, '0', end - at - 2);
      out.push_back(NumberSpan{i, end});
    }
    i = end;
  }
  return out;
}

bool out_of_range_is_underflow(std::string_view number) {
  // The value is d.ddd times 10^k, k the first nonzero digit's place plus the
  // exponent. A value no double holds is too small when k < 0 and too big
  // otherwise. The exponent saturates far past any text's length, so k never
  // wraps.
  constexpr std::int64_t kCap = std::int64_t{1} << 52;
  std::size_t i = !number.empty() && number[0] == '-' ? 1 : 0;
  std::int64_t int_digits = 0;       // from the first nonzero one
  std::int64_t fraction_zeros = 0;   // before the first nonzero digit after the point
  bool nonzero = false;
  bool in_fraction = false;
  for (; i < number.size() && number[i] != 'e' && number[i] != 'E'; ++i) {
    const char c = number[i];
    if (c == '.')
      in_fraction = true;
    else if (!nonzero && c == '0')
      fraction_zeros += in_fraction;
    else if (!in_fraction)
      nonzero = true, ++int_digits;
    else
      nonzero = true;
  }
  if (!nonzero) return true;  // a zero, never out of range
  const std::int64_t place = int_digits > 0 ? int_digits - 1 : -(fraction_zeros + 1);
  std::int64_t exponent = 0;
  bool negative = false;
  if (i < number.size()) {
    ++i;
    if (i < number.size() && (number[i] == '+' || number[i] == '-')) negative = number[i++] == '-';
    for (; i < number.size(); ++i)
      if (exponent < kCap) exponent = exponent * 10 + (number[i] - '0');
  }
  return place + (negative ? -exponent : exponent) < 0;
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
}  // namespace base
}  // namespace vdm
