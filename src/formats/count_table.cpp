#include "formats/count_table.hpp"

#include <chrono>
#include <cstring>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/text.hpp"

namespace vdm::inline formats {
namespace {

// The web site's world list: a name in the "sv-name" block after its
// <small> label, then the count in bold inside the "sv-num" block.
constexpr const char* kCountPattern =
    R"((?s)class="sv-name">.*?</small>\s*([^<]*?)\s*</span>.*?class="sv-num"[^>]*>\s*<b>\s*([\d.]+)\s*</b>)";

// The pattern's fixed opening: every match starts at one of these.
constexpr std::string_view kEntryStart = R"(class="sv-name">)";

// Bounds for one match attempt, so that a page made to defeat the lazy loops
// ends the scan instead of holding a blocking thread for minutes.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kHeapLimitKiB = 64 * 1024;
// And for the whole scan of one page.
constexpr auto kScanTimeLimit = std::chrono::seconds(2);

// Unicode White_Space, as UTF-8 sequences beyond ASCII.
std::size_t white_space_len(std::string_view s, std::size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  auto at = [&](std::size_t k) -> unsigned char {
    return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0;
  };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;  // U+1680
  if (c == 0xe2 && at(1) == 0x80) {
    unsigned char d = at(2);
    if ((d >= 0x80 && d <= 0x8a) || d == 0xa8 || d == 0xa9 || d == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;  // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;  // U+3000
  return 0;
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

std::string trim_unicode(std::string_view s) {
  std::size_t b = 0;
  while (b < s.size()) {
    std::size_t n = white_space_len(s, b);
    if (!n) break;
    b += n;
  }
  std::size_t e = s.size();
  while (e > b) {
    std::size_t start = e - 1;
    while (start > b && is_continuation(static_cast<unsigned char>(s[start]))) --start;
    std::size_t n = white_space_len(s, start);
    if (n != e - start) break;
    e = start;
  }
  return std::string(s.substr(b, e - b));
}

// Dots are the site's thousands separators; anything else that is not a
// 64-bit decimal number reads as 0.
std::uint64_t parse_count(std::string_view text) {
  std::uint64_t v = 0;
  bool any = false;
  for (char c : text) {
    if (c == '.') continue;
    if (c < '0' || c > '9') return 0;
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10) return 0;
    v = v * 10 + d;
    any = true;
  }
  return any ? v : 0;
}

struct Pcre {
  pcre2_code* code = nullptr;
  pcre2_match_data* md = nullptr;
  pcre2_match_context* mctx = nullptr;
  ~Pcre() {
    pcre2_match_context_free(mctx);
    pcre2_match_data_free(md);
    pcre2_code_free(code);
  }
};

}  // namespace

CountTable build_count_table(std::string_view page) {
  CountTable table;
  Pcre re;
  int err = 0;
  PCRE2_SIZE err_off = 0;
  re.code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCountPattern), PCRE2_ZERO_TERMINATED,
                          PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
  if (!re.code) return table;
  re.md = pcre2_match_data_create_from_pattern(re.code, nullptr);
  re.mctx = pcre2_match_context_create(nullptr);
  if (!re.md || !re.mctx) return table;
  pcre2_set_match_limit(re.mctx, kMatchLimit);
  pcre2_set_depth_limit(re.mctx, kDepthLimit);
  pcre2_set_heap_limit(re.mctx, kHeapLimitKiB);

  // The matches are found from the occurrences of the opening text, each
  // tried anchored. A match from a later occurrence would also be one from an
  // earlier occurrence (the lazy ".*?" after the opening can cover anything),
  // so the first occurrence that gives no match ends the scan: the walk costs
  // one attempt per match plus one, never one per occurrence.
  auto subject = reinterpret_cast<PCRE2_SPTR>(page.data());
  auto started = std::chrono::steady_clock::now();
  std::size_t offset = 0;
  for (;;) {
    std::size_t at = page.find(kEntryStart, offset);
    if (at == std::string_view::npos) break;
    if (std::chrono::steady_clock::now() - started > kScanTimeLimit) break;
    int rc = pcre2_match(re.code, subject, page.size(), at, PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK,
                         re.md, re.mctx);
    if (rc < 0) break;  // no further match, or a limit reached
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(re.md);
    auto group = [&](int g) { return page.substr(ov[2 * g], ov[2 * g + 1] - ov[2 * g]); };
    table[utf8_lower(trim_unicode(group(1)))] = parse_count(group(2));
    offset = ov[1];
  }
  return table;
}

}  // namespace vdm::inline formats
