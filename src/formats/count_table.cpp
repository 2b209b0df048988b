#include "formats/count_table.hpp"

#include <algorithm>
#include <cstring>
#include <optional>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/text.hpp"

namespace vdm {
inline namespace formats {
namespace {

// The web site's world list: a name in the "sv-name" block after its
// <small> label, then the count in bold inside the "sv-num" block.
constexpr std::string_view kCountPattern =
    R"((?s)class="sv-name">.*?</small>\s*([^<]*?)\s*</span>.*?class="sv-num"[^>]*>\s*<b>\s*([\d.]+)\s*</b>)";

// The pattern is matched in its three parts, split at its two lazy gaps: a
// backtracking engine given the whole pattern retries the second gap for
// every extension of the first and can take time quadratic in the page, and
// no single limit then tells an entry with a megabyte of markup from a page
// made to stall it. Split, every part matches only locally, and each gap is
// found by searching for the part that follows it: what leftmost-first lazy
// matching picks (see build_count_table).
constexpr std::string_view kEntryStart = R"(class="sv-name">)";
constexpr std::string_view kNamePart = R"(</small>\s*([^<]*?)\s*</span>)";
constexpr std::string_view kCountPart = R"(class="sv-num"[^>]*>\s*<b>\s*([\d.]+)\s*</b>)";
constexpr std::string_view kNameStart = "</small>";
constexpr std::string_view kNameEnd = "</span>";
constexpr std::string_view kCountStart = R"(class="sv-num")";

constexpr bool parts_make_the_pattern() {
  std::string_view rest = kCountPattern;
  for (std::string_view part : {std::string_view("(?s)"), kEntryStart, std::string_view(".*?"),
                                kNamePart, std::string_view(".*?"), kCountPart}) {
    if (!rest.starts_with(part)) return false;
    rest.remove_prefix(part.size());
  }
  return rest.empty();
}
static_assert(kCountPattern.size() == 99 && parts_make_the_pattern());

// Bounds for one match attempt of the count part: a base plus a share of the
// page after it. Every repeat of that part is followed by something it cannot
// take, so the engine never backtracks into it and an attempt costs what it
// reads; the limits only guard that.
constexpr std::uint32_t kBaseMatchLimit = 256;
constexpr std::uint32_t kMatchLimitPerByte = 8;
constexpr std::uint32_t kDepthLimit = 100'000;
constexpr std::size_t kHeapLimitKiB = 64 * 1024;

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

// A part's match: where it ends and its group.
struct Found {
  std::size_t end;
  std::string_view group;
};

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

// The count part, compiled, with its match data and limits.
class CountPart {
 public:
  CountPart() {
    int err = 0;
    PCRE2_SIZE err_off = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(kCountPart.data()), kCountPart.size(),
                          PCRE2_UTF | PCRE2_UCP, &err, &err_off, nullptr);
    if (code_) md_ = pcre2_match_data_create_from_pattern(code_, nullptr);
    mctx_ = pcre2_match_context_create(nullptr);
    if (mctx_) {
      pcre2_set_depth_limit(mctx_, kDepthLimit);
      pcre2_set_heap_limit(mctx_, kHeapLimitKiB);
    }
  }
  ~CountPart() {
    pcre2_match_context_free(mctx_);
    pcre2_match_data_free(md_);
    pcre2_code_free(code_);
  }
  CountPart(const CountPart&) = delete;
  CountPart& operator=(const CountPart&) = delete;

  bool ok() const { return code_ && md_ && mctx_; }

  // The part anchored at `at`: where it ends and its group.
  std::optional<Found> match_at(std::string_view page, std::size_t at) {
    std::uint64_t limit = kBaseMatchLimit + std::uint64_t{kMatchLimitPerByte} * (page.size() - at);
    pcre2_set_match_limit(mctx_, static_cast<std::uint32_t>(std::min<std::uint64_t>(limit, UINT32_MAX)));
    int rc = pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(page.data()), page.size(), at,
                         PCRE2_ANCHORED | PCRE2_NO_UTF_CHECK, md_, mctx_);
    if (rc < 2) return std::nullopt;  // no match, or a limit reached
    PCRE2_SIZE* ov = pcre2_get_ovector_pointer(md_);
    return Found{ov[1], page.substr(ov[2], ov[3] - ov[2])};
  }

 private:
  pcre2_code* code_ = nullptr;
  pcre2_match_data* md_ = nullptr;
  pcre2_match_context* mctx_ = nullptr;
};

// The first name part at or after `from`. Its group cannot pass a "<", so the
// part fits a "</small>" exactly when "</span>" stands at the next "<", and
// its group is the text between without white space at both ends (which
// trim_unicode takes off). It is read here by hand: the engine takes time
// quadratic in a run of white space inside a name, time no match limit
// counts. A "</small>" that does not fit leaves the next one at or after
// that "<".
std::optional<Found> first_name(std::string_view page, std::size_t from) {
  for (std::size_t p = page.find(kNameStart, from); p != std::string_view::npos;) {
    std::size_t text = p + kNameStart.size();
    std::size_t tag = page.find('<', text);
    if (tag == std::string_view::npos) return std::nullopt;
    if (page.substr(tag).starts_with(kNameEnd))
      return Found{tag + kNameEnd.size(), page.substr(text, tag - text)};
    p = page.find(kNameStart, tag);
  }
  return std::nullopt;
}

// The first count part at or after `from`. A candidate that fails has read
// its attributes up to the first ">" after it; every candidate before that
// ">" shares it and what follows, and fails alike.
std::optional<Found> first_count(CountPart& part, std::string_view page, std::size_t from) {
  for (std::size_t q = page.find(kCountStart, from); q != std::string_view::npos;) {
    std::size_t close = page.find('>', q + kCountStart.size());
    if (close == std::string_view::npos) return std::nullopt;  // no count part from here on
    if (auto found = part.match_at(page, q)) return found;
    q = page.find(kCountStart, close + 1);
  }
  return std::nullopt;
}

}  // namespace

CountTable build_count_table(std::string_view page) {
  CountTable table;
  CountPart count_part;
  if (!count_part.ok()) return table;

  // Each match begins at an opening. From one, the pattern's first lazy gap
  // takes the nearest name part that fits, the second the nearest count part
  // after that name; had the count part no match after the nearest name, it
  // would have none after a later one either, so these two searches give the
  // leftmost-first match of the whole pattern. An opening with no match ends
  // the scan: a match from a later opening would also be one from this one
  // (the gap can cover anything). The next match starts after this one ends.
  std::size_t offset = 0;
  for (;;) {
    std::size_t at = page.find(kEntryStart, offset);
    if (at == std::string_view::npos) break;
    auto name = first_name(page, at + kEntryStart.size());
    if (!name) break;
    auto count = first_count(count_part, page, name->end);
    if (!count) break;
    table[utf8_lower(trim_unicode(name->group))] = parse_count(count->group);
    offset = count->end;
  }
  return table;
}

}  // namespace formats
}  // namespace vdm
