// Brotli decoding of a downloaded object within one memory budget for every
// decode of the process: however many workers finish a Brotli object at the
// same moment, the decoders together hold at most kDecoderBudget.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

namespace vdm {
inline namespace store {

// What the decoders may hold at once. Each decode is admitted with what its
// stream's window lets the decoder allocate (the window, half as much again
// while its ring buffer grows, and its code tables), and waits, first come
// first served, while that does not fit beside the decodes under way. A
// stream whose window alone is past the budget decodes when no other does.
inline constexpr std::uint64_t kDecoderBudget = 20u << 20;

// The next piece of content; gives the failure's text, or "" to go on.
using ContentSink = std::function<std::string(const unsigned char*, std::size_t)>;

// Decodes the stream read from `in` (at its start) into `sink`, in pieces of
// up to `out.size()` bytes, reading through `in_buf`: both are the caller's,
// sized once. Content past `declared_size` ends it: a small stream can decode
// to far more than any file. Gives the failure's text, or "" on success.
// Blocking: it may wait for its turn in the budget.
std::string decode_brotli(int in, std::span<unsigned char> in_buf, std::span<unsigned char> out,
                          std::uint64_t declared_size, const ContentSink& sink);

// What a decode of a stream with this window (its WBITS, 10 to 24) is
// admitted with.
std::uint64_t decoder_charge(int window_bits);

// The most bytes the decoders held at once since the last reset, as their
// allocator counts them.
std::uint64_t decoder_memory_peak();
void reset_decoder_memory_peak();

// Reads up to `len` bytes, retrying interrupted calls; 0 at the end.
ssize_t read_retrying(int fd, unsigned char* buf, std::size_t len);

}  // namespace store
}  // namespace vdm
