#include "support/content.hpp"

namespace vdm::test {

namespace {

// Which bits of the generator's state make a byte. A bit of a linear
// congruential generator modulo 2^32 repeats after 2^(bit + 1) steps, so noise
// and nibbles take the top bits (no repeat within 4 GiB). Symbols take bits 16
// to 21, which repeat after 4 MiB, beyond Brotli's window: they are the bytes
// the tests were written against (sizes and cut points follow from their
// Brotli sizes), so they stay as they are.
struct Bits {
  unsigned shift;
  unsigned mask;
};

Bits bits_of(Spread spread) {
  switch (spread) {
    case Spread::noise: return {24, 0xff};
    case Spread::symbols: return {16, 0x3f};
    case Spread::nibbles: return {28, 0x0f};
  }
  return {24, 0xff};
}

}  // namespace

std::string content(std::size_t n, unsigned seed, Spread spread) {
  const Bits b = bits_of(spread);
  std::string s(n, '\0');
  unsigned x = seed;
  for (char& c : s) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>((x >> b.shift) & b.mask);
  }
  return s;
}

std::string repeated(std::string_view text, std::size_t n) {
  if (text.empty()) return std::string(n, '\0');
  std::string s;
  s.reserve(n + text.size());
  while (s.size() < n) s.append(text);
  s.resize(n);
  return s;
}

}  // namespace vdm::test
