/*
 * Writes whole buffers despite short writes, and hands out memory that large users take straight
 * from anonymous mappings. PageBuffer holds one mapping for its lifetime. page_alloc puts the
 * block's total size in a header in front of it, so page_free can give the block back the way it
 * came.
 */
#include "base/disk.hpp"

#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace vdm {
inline namespace base {

int write_all(int fd, const void* data, std::size_t len) {
  auto* p = static_cast<const unsigned char*>(data);
  // A short write moves the pointer forward and loops. EINTR is retried, and any other errno is
  // returned.
  while (len > 0) {
    ssize_t n = ::write(fd, p, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    p += n;
    len -= static_cast<std::size_t>(n);
  }
  return 0;
}

namespace {

constexpr std::size_t kMapAtLeast = 64 * 1024;
// Keeps the block's size in front of it, padded to the strictest alignment.
constexpr std::size_t kHeader = alignof(std::max_align_t);

void* map_pages(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

}  // namespace

PageBuffer::PageBuffer(std::size_t size) {
  data_ = static_cast<unsigned char*>(map_pages(size));
  // On a failed mapping, size_ stays 0, matching the false operator bool.
  if (data_) size_ = size;
}

PageBuffer::~PageBuffer() {
  if (data_) ::munmap(data_, size_);
}

void* page_alloc(std::size_t size) {
  // With a 16-byte header, 100 bytes gives a total of 116, which comes from malloc. 65520 bytes
  // gives 65536, which is mapped.
  std::size_t total = size + kHeader;
  auto* base =
      static_cast<unsigned char*>(total >= kMapAtLeast ? map_pages(total) : std::malloc(total));
  if (!base) return nullptr;
  *reinterpret_cast<std::size_t*>(base) = total;
  // The header is one full max alignment, so the returned pointer keeps malloc's alignment.
  return base + kHeader;
}

void page_free(void* p) {
  if (!p) return;
  auto* base = static_cast<unsigned char*>(p) - kHeader;
  std::size_t total = *reinterpret_cast<std::size_t*>(base);
  // The same threshold as in page_alloc picks munmap or free.
  if (total >= kMapAtLeast)
    ::munmap(base, total);
  else
    std::free(base);
}

std::string errno_message(int err) { return std::system_category().message(err); }

}  // namespace base
}  // namespace vdm
