#include <gtest/gtest.h>

#include "base/text.hpp"

namespace vdm {
namespace {

constexpr const char* R = "\xEF\xBF\xBD";  // U+FFFD

std::string rep(int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += R;
  return out;
}

TEST(Utf8Lossy, OneReplacementForEachMaximalIllFormedSubpart) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"Nor\xE2\x82th", "Nor" + rep(1) + "th"},  // a three-byte sequence cut short
      {"\xE2\x82", rep(1)},                       // ... at the end
      {"\xF0\x9F\x98x", rep(1) + "x"},            // a four-byte one
      {"\xF0\x9F\x98", rep(1)},
      {"\xC3", rep(1)},
      {"\x80", rep(1)},  // continuation bytes alone
      {"\x80\xBF\x80", rep(3)},
      {"\xC0\xAF", rep(2)},              // overlong "/": C0 never starts a sequence
      {"\xC1\xBF", rep(2)},
      {"\xE0\x80\xAF", rep(3)},          // overlong: E0 needs A0..BF next
      {"\xF0\x80\x80\xAF", rep(4)},      // overlong: F0 needs 90..BF next
      {"\xED\xA0\x80", rep(3)},          // a surrogate: ED needs 80..9F next
      {"\xED\xBF\xBF", rep(3)},
      {"\xF4\x90\x80\x80", rep(4)},      // past U+10FFFF: F4 needs 80..8F next
      {"\xF5\x80\x80\x80", rep(4)},      // F5..FF never start a sequence
      {"\xFF\xFE", rep(2)},
      {"\xE1\x80\xE2\xF0\x91\x92\xF1\xBF\x41", rep(4) + "A"},
      // The Unicode Standard's own example of maximal subparts.
      {"a\xF1\x80\x80\xE1\x80\xC2" "b\x80" "c\x80\xBF" "d",
       "a" + rep(3) + "b" + rep(1) + "c" + rep(2) + "d"},
      // Well-formed text, the edges of each range included, is kept.
      {"\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xF0\x90\x80\x80\xF4\x8F\xBF\xBF"},
      {"Émberfall €5 😀", "Émberfall €5 😀"},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.out) << testing::PrintToString(c.in);
    EXPECT_EQ(utf8_lower(c.in), utf8_lower(c.out)) << testing::PrintToString(c.in);
  }
  EXPECT_EQ(utf8_lower("Nor\xE2\x82th"), "nor" + rep(1) + "th");
}

}  // namespace
}  // namespace vdm
