// Deterministic content for releases under test: file contents, objects and
// bodies that come out the same for the same arguments on every run and
// machine. Every test, benchmark and tool that makes content takes it from
// here, so "compresses to about half" means one thing everywhere.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vdm::test {

// How many bits of each byte vary (the others are zero), which sets what
// Brotli makes of the bytes.
enum class Spread {
  noise,    // all 8: does not compress
  symbols,  // 6 (64 symbols): Brotli objects come out at about 3/4 of the file
  nibbles,  // 4 (16 symbols): Brotli shrinks them to about half
};

// `n` bytes drawn from a generator seeded with `seed`.
std::string content(std::size_t n, unsigned seed, Spread spread);

// The tests' usual content: not trivial, yet compressible.
inline std::string pattern(std::size_t n, unsigned seed = 7) {
  return content(n, seed, Spread::symbols);
}

// Bytes that do not compress.
inline std::string noise(std::size_t n, unsigned seed) { return content(n, seed, Spread::noise); }

// `text` over and over, cut at `n` bytes: text Brotli takes down to almost nothing.
std::string repeated(std::string_view text, std::size_t n);

}  // namespace vdm::test
