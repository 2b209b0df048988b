// Invariant checks for the fuzz targets: a broken invariant aborts with the
// condition and a short note, which libFuzzer records as a crash input.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#define FUZZ_CHECK(cond, note)                                                                 \
  do {                                                                                         \
    if (!(cond)) {                                                                             \
      std::fprintf(stderr, "invariant broken at %s:%d: %s\n  %s\n", __FILE__, __LINE__, #cond, \
                   std::string(note).c_str());                                                 \
      std::abort();                                                                            \
    }                                                                                          \
  } while (0)

namespace fuzz {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Splits the input at every "\n--\n" so one input can carry several texts
// (a signature and a key, two versions...). Seeds use the same layout.
inline std::vector<std::string_view> parts(std::string_view in, std::size_t max_parts) {
  std::vector<std::string_view> out;
  constexpr std::string_view kSep = "\n--\n";
  while (out.size() + 1 < max_parts) {
    std::size_t at = in.find(kSep);
    if (at == std::string_view::npos) break;
    out.push_back(in.substr(0, at));
    in.remove_prefix(at + kSep.size());
  }
  out.push_back(in);
  return out;
}

}  // namespace fuzz
