// Compressed bodies that decode to far more than they weigh: `head`, then
// `fill` bytes of one character, then `tail`. A server labels them with their
// Content-Encoding; a client that decodes them must stop at its own bound.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vdm::test {

inline constexpr std::uint64_t kGiB = 1024ull * 1024 * 1024;

// gzip: about 1 KiB per MiB decoded (deflate's best ratio), made in
// milliseconds by repeating one fully flushed block.
std::string gzip_bomb(std::string_view head, std::uint64_t fill, std::string_view tail = {},
                      char fill_char = ' ');

// Brotli: under 1 KiB for a GiB; making it reads the whole decoded size once.
std::string brotli_bomb(std::string_view head, std::uint64_t fill, std::string_view tail = {},
                        char fill_char = ' ');

}  // namespace vdm::test
