// Streaming SHA-256 through OpenSSL's EVP interface, which picks the CPU's SHA
// instructions when present: verification and finalisation hash every byte of
// the game, so this is the hottest loop the launcher has.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.hpp"

struct evp_md_ctx_st;

namespace vdm {
inline namespace store {

class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  Sha256(Sha256&& o) noexcept;
  Sha256& operator=(Sha256&& o) noexcept;

  void update(const void* data, std::size_t len);
  // The digest of everything fed since construction or the last reset; the
  // object is ready for a new message afterwards.
  std::array<unsigned char, 32> finish();
  void reset();

 private:
  evp_md_ctx_st* ctx_ = nullptr;
};

// A file's lowercase hex digest and the number of bytes read.
struct FileDigest {
  std::string hex;
  std::uint64_t size = 0;
};
// Reads the whole file the caller opened (beneath a folder's descriptor)
// through `buffer` (grown to 1 MiB when empty), or gives a text naming it as
// `shown` and the failure; `on_read`, when given, is called after every read
// that returned data with that read's length (the bytes of a file that fails
// half-way have been reported by then). Only regular files are read: anything
// else fails at once. The descriptor stays open.
Result<FileDigest, std::string> sha256_fd_sized(
    int fd, const std::string& shown, std::vector<unsigned char>& buffer,
    const std::function<void(std::size_t)>& on_read = {});

inline constexpr std::size_t kHashBufferSize = 1 << 20;

}  // namespace store
}  // namespace vdm
