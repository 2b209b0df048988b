// Raw file-descriptor helpers for the engine's streaming writes, where the
// system's error number decides what happens next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace vdm {
inline namespace base {

// Writes all `len` bytes, retrying interrupted and short writes; 0 or the
// errno of the failure.
int write_all(int fd, const void* data, std::size_t len);

// A buffer taken straight from the kernel and given back when it goes, so
// that large per-file buffers used on many pool threads never linger in the
// allocator's per-thread arenas (which would make the resident size grow with
// the number of files finished instead of the number of files in flight).
class PageBuffer {
 public:
  explicit PageBuffer(std::size_t size);
  ~PageBuffer();
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  unsigned char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  unsigned char* data_ = nullptr;
  std::size_t size_ = 0;
};

// malloc-style allocation with the same property for large blocks; small
// blocks come from the ordinary allocator. Free with page_free.
void* page_alloc(std::size_t size);
void page_free(void* p);

// The system's text for an errno value.
std::string errno_message(int err);

}  // namespace base
}  // namespace vdm
