/*
 * Builds compressed bodies that expand to head, a run of one character, then tail. The gzip path
 * writes the header and trailer by hand around raw deflate output: it compresses one fully flushed
 * megabyte block once, repeats it, and extends the CRC with crc32_combine instead of hashing the
 * run. The Brotli path streams every fill byte through one encoder in megabyte slices and finishes
 * on the tail.
 */
#include "support/bombs.hpp"

#include <brotli/encode.h>
#include <zlib.h>

#include <memory>
#include <stdexcept>

namespace vdm::test {
namespace {

// Fill splits into whole chunks plus a remainder: 2.5 MiB gives two repeated blocks and a 512 KiB
// rest.
constexpr std::size_t kChunk = 1 << 20;

// Raw deflate of `in`, ended by a full flush: byte-aligned, and independent
// of what came before, so the output can be repeated.
std::string deflate_flushed(z_stream& z, std::string_view in, int flush) {
  std::string out;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  char buf[16384];
  // A full output buffer may mean more is pending, so this drains until deflate leaves space
  // unused.
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    if (deflate(&z, flush) == Z_STREAM_ERROR) throw std::runtime_error("deflate");
    out.append(buf, sizeof buf - z.avail_out);
  } while (z.avail_out == 0);
  return out;
}

void put_le32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

}  // namespace

std::string gzip_bomb(std::string_view head, std::uint64_t fill, std::string_view tail,
                      char fill_char) {
  z_stream z{};
  // Negative window bits give raw deflate with no zlib wrapper; the gzip framing is written here
  // instead.
  if (deflateInit2(&z, 9, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("deflateInit2");
  const std::string chunk(kChunk, fill_char);
  // A fixed ten-byte gzip header; the raw deflate stream follows it directly.
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x02\x03", 10);
  out += deflate_flushed(z, head, Z_FULL_FLUSH);
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(head.data()), static_cast<uInt>(head.size()));
  const std::uint64_t whole = fill / kChunk;
  if (whole > 0) {
    // Compressed only once; the full flush lets the same bytes stand for every whole chunk.
    const std::string block = deflate_flushed(z, chunk, Z_FULL_FLUSH);
    const uLong chunk_crc = crc32(0, reinterpret_cast<const Bytef*>(chunk.data()), kChunk);
    for (std::uint64_t i = 0; i < whole; ++i) {
      out += block;
      // Extends the running CRC by one chunk without rehashing its megabyte.
      crc = crc32_combine(crc, chunk_crc, kChunk);
    }
  }
  const std::string rest(fill % kChunk, fill_char);
  out += deflate_flushed(z, rest, Z_FULL_FLUSH);
  crc = crc32_combine(
      crc, crc32(0, reinterpret_cast<const Bytef*>(rest.data()), static_cast<uInt>(rest.size())),
      static_cast<z_off_t>(rest.size()));
  // Z_FINISH ends the last deflate block; an empty tail still closes the stream.
  out += deflate_flushed(z, tail, Z_FINISH);
  crc = crc32_combine(
      crc, crc32(0, reinterpret_cast<const Bytef*>(tail.data()), static_cast<uInt>(tail.size())),
      static_cast<z_off_t>(tail.size()));
  deflateEnd(&z);
  put_le32(out, static_cast<std::uint32_t>(crc));
  // The cast keeps the length modulo 2^32, as the trailer field holds: a 5 GiB body records 1 GiB.
  put_le32(out, static_cast<std::uint32_t>(head.size() + fill + tail.size()));
  return out;
}

std::string brotli_bomb(std::string_view head, std::uint64_t fill, std::string_view tail,
                        char fill_char) {
  std::unique_ptr<BrotliEncoderState, decltype(&BrotliEncoderDestroyInstance)> enc(
      BrotliEncoderCreateInstance(nullptr, nullptr, nullptr), &BrotliEncoderDestroyInstance);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_QUALITY, 5);
  BrotliEncoderSetParameter(enc.get(), BROTLI_PARAM_LGWIN, 24);
  std::string out;
  auto feed = [&](std::string_view in, BrotliEncoderOperation op) {
    std::size_t avail_in = in.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(in.data());
    do {
      // With no output buffer the encoder keeps its output, which TakeOutput hands over below.
      std::size_t avail_out = 0;
      if (!BrotliEncoderCompressStream(enc.get(), op, &avail_in, &next_in, &avail_out, nullptr,
                                       nullptr))
        throw std::runtime_error("brotli");
      std::size_t n = 0;
      const std::uint8_t* p = BrotliEncoderTakeOutput(enc.get(), &n);
      out.append(reinterpret_cast<const char*>(p), n);
    } while (avail_in > 0 || BrotliEncoderHasMoreOutput(enc.get()) ||
             (op == BROTLI_OPERATION_FINISH && !BrotliEncoderIsFinished(enc.get())));
  };
  feed(head, BROTLI_OPERATION_PROCESS);
  const std::string chunk(kChunk, fill_char);
  // Each fill byte passes through the encoder, so build time grows with the decoded size.
  for (std::uint64_t left = fill; left > 0;) {
    const std::size_t n = left < kChunk ? static_cast<std::size_t>(left) : kChunk;
    feed(std::string_view(chunk).substr(0, n), BROTLI_OPERATION_PROCESS);
    left -= n;
  }
  feed(tail, BROTLI_OPERATION_FINISH);
  return out;
}

}  // namespace vdm::test
