/*
 * Lower-cases, validates and percent-decodes UTF-8 text without a locale. Every UTF-8 walk goes
 * through decode, which turns each ill-formed subpart into U+FFFD, and transcode feeds each
 * decoded code point to a per-call mapper that appends its UTF-8 form through encode. utf8_lower
 * maps through lower_of, a binary search over a run table, with U+0130 as its one special case.
 * ascii_lower and percent_decode work on raw bytes and never decode.
 */
#include "base/text.hpp"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace vdm {
inline namespace base {

namespace {

// Lower-case mappings of Unicode 14 as runs: `count` code points from `first`,
// `stride` apart, each mapping to itself plus `delta`. Generated from the
// Unicode character database; only one-to-one mappings are listed (U+0130 is
// the one letter whose lower case is two code points, handled below).
struct LowerRun {
  // Lowest code point of the run; the table is sorted by this field, which the upper_bound search
  // in lower_of relies on.
  char32_t first;
  std::uint16_t count;
  // Only code points whose offset from `first` is a multiple of this belong to the run; those in
  // between keep their value.
  std::uint8_t stride;
  std::int32_t delta;
};

constexpr LowerRun kLowerRuns[] = {
    {0x0041, 26, 1, 32},    {0x00C0, 23, 1, 32},    {0x00D8, 7, 1, 32},     {0x0100, 24, 2, 1},
    {0x0132, 3, 2, 1},      {0x0139, 8, 2, 1},      {0x014A, 23, 2, 1},     {0x0178, 1, 1, -121},
    {0x0179, 3, 2, 1},      {0x0181, 1, 1, 210},    {0x0182, 2, 2, 1},      {0x0186, 1, 1, 206},
    {0x0187, 1, 1, 1},      {0x0189, 2, 1, 205},    {0x018B, 1, 1, 1},      {0x018E, 1, 1, 79},
    {0x018F, 1, 1, 202},    {0x0190, 1, 1, 203},    {0x0191, 1, 1, 1},      {0x0193, 1, 1, 205},
    {0x0194, 1, 1, 207},    {0x0196, 1, 1, 211},    {0x0197, 1, 1, 209},    {0x0198, 1, 1, 1},
    {0x019C, 1, 1, 211},    {0x019D, 1, 1, 213},    {0x019F, 1, 1, 214},    {0x01A0, 3, 2, 1},
    {0x01A6, 1, 1, 218},    {0x01A7, 1, 1, 1},      {0x01A9, 1, 1, 218},    {0x01AC, 1, 1, 1},
    {0x01AE, 1, 1, 218},    {0x01AF, 1, 1, 1},      {0x01B1, 2, 1, 217},    {0x01B3, 2, 2, 1},
    {0x01B7, 1, 1, 219},    {0x01B8, 1, 1, 1},      {0x01BC, 1, 1, 1},      {0x01C4, 1, 1, 2},
    {0x01C5, 1, 1, 1},      {0x01C7, 1, 1, 2},      {0x01C8, 1, 1, 1},      {0x01CA, 1, 1, 2},
    {0x01CB, 9, 2, 1},      {0x01DE, 9, 2, 1},      {0x01F1, 1, 1, 2},      {0x01F2, 2, 2, 1},
    {0x01F6, 1, 1, -97},    {0x01F7, 1, 1, -56},    {0x01F8, 20, 2, 1},     {0x0220, 1, 1, -130},
    {0x0222, 9, 2, 1},      {0x023A, 1, 1, 10795},  {0x023B, 1, 1, 1},      {0x023D, 1, 1, -163},
    {0x023E, 1, 1, 10792},  {0x0241, 1, 1, 1},      {0x0243, 1, 1, -195},   {0x0244, 1, 1, 69},
    {0x0245, 1, 1, 71},     {0x0246, 5, 2, 1},      {0x0370, 2, 2, 1},      {0x0376, 1, 1, 1},
    {0x037F, 1, 1, 116},    {0x0386, 1, 1, 38},     {0x0388, 3, 1, 37},     {0x038C, 1, 1, 64},
    {0x038E, 2, 1, 63},     {0x0391, 17, 1, 32},    {0x03A3, 9, 1, 32},     {0x03CF, 1, 1, 8},
    {0x03D8, 12, 2, 1},     {0x03F4, 1, 1, -60},    {0x03F7, 1, 1, 1},      {0x03F9, 1, 1, -7},
    {0x03FA, 1, 1, 1},      {0x03FD, 3, 1, -130},   {0x0400, 16, 1, 80},    {0x0410, 32, 1, 32},
    {0x0460, 17, 2, 1},     {0x048A, 27, 2, 1},     {0x04C0, 1, 1, 15},     {0x04C1, 7, 2, 1},
    {0x04D0, 48, 2, 1},     {0x0531, 38, 1, 48},    {0x10A0, 38, 1, 7264},  {0x10C7, 1, 1, 7264},
    {0x10CD, 1, 1, 7264},   {0x13A0, 80, 1, 38864}, {0x13F0, 6, 1, 8},      {0x1C90, 43, 1, -3008},
    {0x1CBD, 3, 1, -3008},  {0x1E00, 75, 2, 1},     {0x1E9E, 1, 1, -7615},  {0x1EA0, 48, 2, 1},
    {0x1F08, 8, 1, -8},     {0x1F18, 6, 1, -8},     {0x1F28, 8, 1, -8},     {0x1F38, 8, 1, -8},
    {0x1F48, 6, 1, -8},     {0x1F59, 4, 2, -8},     {0x1F68, 8, 1, -8},     {0x1F88, 8, 1, -8},
    {0x1F98, 8, 1, -8},     {0x1FA8, 8, 1, -8},     {0x1FB8, 2, 1, -8},     {0x1FBA, 2, 1, -74},
    {0x1FBC, 1, 1, -9},     {0x1FC8, 4, 1, -86},    {0x1FCC, 1, 1, -9},     {0x1FD8, 2, 1, -8},
    {0x1FDA, 2, 1, -100},   {0x1FE8, 2, 1, -8},     {0x1FEA, 2, 1, -112},   {0x1FEC, 1, 1, -7},
    {0x1FF8, 2, 1, -128},   {0x1FFA, 2, 1, -126},   {0x1FFC, 1, 1, -9},     {0x2126, 1, 1, -7517},
    {0x212A, 1, 1, -8383},  {0x212B, 1, 1, -8262},  {0x2132, 1, 1, 28},     {0x2160, 16, 1, 16},
    {0x2183, 1, 1, 1},      {0x24B6, 26, 1, 26},    {0x2C00, 48, 1, 48},    {0x2C60, 1, 1, 1},
    {0x2C62, 1, 1, -10743}, {0x2C63, 1, 1, -3814},  {0x2C64, 1, 1, -10727}, {0x2C67, 3, 2, 1},
    {0x2C6D, 1, 1, -10780}, {0x2C6E, 1, 1, -10749}, {0x2C6F, 1, 1, -10783}, {0x2C70, 1, 1, -10782},
    {0x2C72, 1, 1, 1},      {0x2C75, 1, 1, 1},      {0x2C7E, 2, 1, -10815}, {0x2C80, 50, 2, 1},
    {0x2CEB, 2, 2, 1},      {0x2CF2, 1, 1, 1},      {0xA640, 23, 2, 1},     {0xA680, 14, 2, 1},
    {0xA722, 7, 2, 1},      {0xA732, 31, 2, 1},     {0xA779, 2, 2, 1},      {0xA77D, 1, 1, -35332},
    {0xA77E, 5, 2, 1},      {0xA78B, 1, 1, 1},      {0xA78D, 1, 1, -42280}, {0xA790, 2, 2, 1},
    {0xA796, 10, 2, 1},     {0xA7AA, 1, 1, -42308}, {0xA7AB, 1, 1, -42319}, {0xA7AC, 1, 1, -42315},
    {0xA7AD, 1, 1, -42305}, {0xA7AE, 1, 1, -42308}, {0xA7B0, 1, 1, -42258}, {0xA7B1, 1, 1, -42282},
    {0xA7B2, 1, 1, -42261}, {0xA7B3, 1, 1, 928},    {0xA7B4, 8, 2, 1},      {0xA7C4, 1, 1, -48},
    {0xA7C5, 1, 1, -42307}, {0xA7C6, 1, 1, -35384}, {0xA7C7, 2, 2, 1},      {0xA7D0, 1, 1, 1},
    {0xA7D6, 2, 2, 1},      {0xA7F5, 1, 1, 1},      {0xFF21, 26, 1, 32},    {0x10400, 40, 1, 40},
    {0x104B0, 36, 1, 40},   {0x10570, 11, 1, 39},   {0x1057C, 15, 1, 39},   {0x1058C, 7, 1, 39},
    {0x10594, 2, 1, 39},    {0x10C80, 51, 1, 64},   {0x118A0, 32, 1, 32},   {0x16E40, 32, 1, 32},
    {0x1E900, 34, 1, 34},
};

constexpr char32_t kReplacement = 0xFFFD;

char32_t lower_of(char32_t c) {
  // ASCII skips the search; this also keeps results for those bytes equal to ascii_lower's.
  if (c < 0x80) return (c >= 'A' && c <= 'Z') ? c + 32 : c;
  // Finds the first run starting above c, so the run before it is the only one that could hold c.
  auto it = std::upper_bound(std::begin(kLowerRuns), std::end(kLowerRuns), c,
                             [](char32_t v, const LowerRun& r) { return v < r.first; });
  // c lies below every run, so it has no mapping.
  if (it == std::begin(kLowerRuns)) return c;
  const LowerRun& r = *std::prev(it);
  // Never wraps: the previous run starts at or below c.
  char32_t off = c - r.first;
  // Example with the run {0x0100, 24, 2, 1}: U+0102 gives off 2, a multiple of 2 with 2/2 = 1 <
  // 24, so it maps to U+0103; U+0101 gives off 1, not a multiple of 2, so it is returned
  // unchanged.
  if (off % r.stride != 0 || off / r.stride >= r.count) return c;
  // Deltas can be negative, so the sum is taken as a signed value.
  return static_cast<char32_t>(static_cast<std::int32_t>(c) + r.delta);
}

// Decodes one code point at `i`, advancing it. Ill-formed input gives one
// U+FFFD for each maximal subpart (the Unicode Standard's practice, which the
// WHATWG decoder follows): a lead byte with as many of its following bytes as
// could still begin a well-formed sequence. Overlong forms, surrogates and
// values past U+10FFFF are cut off at their second byte, which lies outside
// the range allowed after that lead.
char32_t decode(std::string_view s, std::size_t& i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  std::size_t len;
  char32_t cp;
  // Only the first continuation byte has a narrowed range; the loop resets it to 80..BF after that
  // byte.
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0 and C1 are left out because every two-byte form they start would be overlong.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;  // below: overlong
    if (b0 == 0xED) hi = 0x9F;  // above: surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;  // below: overlong
    if (b0 == 0xF4) hi = 0x8F;  // above: past U+10FFFF
  } else {
    ++i;  // a continuation byte alone, or a byte no sequence starts with
    return kReplacement;
  }
  for (std::size_t k = 1; k < len; ++k) {
    // Past the end a 0 is read, which fails the range test, so a truncated sequence ends at the
    // input's end.
    auto b = i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
    if (b < lo || b > hi) {
      // Only the k bytes already accepted are consumed; the offending byte starts the next decode.
      i += k;
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
    lo = 0x80, hi = 0xBF;
  }
  i += len;
  return cp;
}

// Expects a scalar value no larger than U+10FFFF, as decode and lower_of produce; nothing larger
// is checked for here.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// `map` receives each code point and the output string and appends any number of bytes to it.
template <class Map>
std::string transcode(std::string_view text, Map map) {
  std::string out;
  // Only a first guess: output can outgrow it, since a lone bad byte becomes three bytes of U+FFFD
  // and U+0130 becomes three bytes from two.
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) map(decode(text, i), out);
  return out;
}

}  // namespace

std::string ascii_lower(std::string_view text) {
  // Works per byte, so multi-byte sequences and invalid bytes pass through untouched.
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string utf8_lower(std::string_view text) {
  return transcode(text, [](char32_t c, std::string& out) {
    // Handled before lower_of because its lower case is two code points, which no run can express.
    if (c == 0x0130) {  // capital I with dot above: "i" and a combining dot
      encode(U'i', out);
      encode(0x0307, out);
      return;
    }
    encode(lower_of(c), out);
  });
}

bool has_control_or_space(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    char32_t c = decode(text, i);
    // Malformed bytes decode to U+FFFD, which falls in neither test.
    bool control = c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    bool space = c == 0x20 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) ||
                 c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
    if (control || space) return true;
  }
  return false;
}

std::string utf8_lossy(std::string_view bytes) {
  // Re-encoding what decode returns leaves valid text unchanged and replaces only ill-formed
  // parts.
  return transcode(bytes, [](char32_t c, std::string& out) { encode(c, out); });
}

int hex_digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    // i + 2 < size means both digits exist, so "%4" at the end is refused instead of read past the
    // end.
    int hi = i + 2 < text.size() ? hex_digit_value(text[i + 1]) : -1;
    // text[i + 2] is only read after a valid first digit, which needs the bound above.
    int lo = hi >= 0 ? hex_digit_value(text[i + 2]) : -1;
    // Example: "a%2Fb" gives "a/b", while "%00" and "%G1" both give no result.
    if (lo < 0 || (hi == 0 && lo == 0)) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    // Skips the two digits; the loop's ++i steps past the last of them.
    i += 2;
  }
  return out;
}

}  // namespace base
}  // namespace vdm
