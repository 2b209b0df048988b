/*
 * Streams SHA-256 through an OpenSSL EVP digest context, and hashes a whole open regular file with
 * it. Every Sha256 owns one context, which a move hands over while the source keeps null. Every
 * reset, including the one in the constructor and the one after finish, initialises the context
 * with a single fetched SHA-256 method held in a function-local static. sha256_fd_sized reads its
 * descriptor to the end through the caller's reusable buffer, feeding each read to a Sha256,
 * adding it to the byte count and reporting it to an optional callback.
 */
#include "store/sha256.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include <openssl/evp.h>

#include "formats/formats.hpp"

namespace vdm {
inline namespace store {

namespace {

// Fetched once: the implicit fetch behind EVP_sha256() costs a provider
// lookup on every init, which shows on folders of many small files.
const EVP_MD* sha256_md() {
  // A static whose initialiser throws is left uninitialised, so a failed fetch is tried again on
  // the next call rather than remembered.
  static EVP_MD* md = [] {
    EVP_MD* m = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!m) throw std::runtime_error("SHA-256 is not available");
    return m;
  }();
  return md;
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  if (!ctx_) throw std::bad_alloc();
  // The constructor's reset is what makes a new object ready for update without any other call.
  reset();
}

Sha256::~Sha256() {
  if (ctx_) EVP_MD_CTX_free(ctx_);
}

// The source keeps a null context, which its destructor and move assignment skip when freeing.
Sha256::Sha256(Sha256&& o) noexcept : ctx_(o.ctx_) { o.ctx_ = nullptr; }

Sha256& Sha256::operator=(Sha256&& o) noexcept {
  if (this != &o) {
    if (ctx_) EVP_MD_CTX_free(ctx_);
    ctx_ = o.ctx_;
    o.ctx_ = nullptr;
  }
  return *this;
}

void Sha256::reset() {
  if (EVP_DigestInit_ex2(ctx_, sha256_md(), nullptr) != 1)
    throw std::runtime_error("SHA-256 init failed");
}

void Sha256::update(const void* data, std::size_t len) {
  // A zero-length piece is not passed to OpenSSL at all.
  if (len) EVP_DigestUpdate(ctx_, data, len);
}

std::array<unsigned char, 32> Sha256::finish() {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx_, out.data(), &n);
  reset();
  return out;
}

Result<FileDigest, std::string> sha256_fd_sized(int fd, const std::string& shown,
                                                std::vector<unsigned char>& buffer,
                                                const std::function<void(std::size_t)>& on_read) {
  // The caller's buffer is grown only when empty, so one vector passed to many calls is allocated
  // once and keeps whatever size it already has.
  if (buffer.empty()) buffer.resize(kHashBufferSize);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail(shown + ": not a regular file");
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  Sha256 h;
  FileDigest out;
  for (;;) {
    ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(shown + ": " + std::strerror(errno));
    }
    h.update(buffer.data(), static_cast<std::size_t>(n));
    // The size is the sum of bytes actually read, not what fstat reported.
    out.size += static_cast<std::uint64_t>(n);
    if (on_read) on_read(static_cast<std::size_t>(n));
  }
  out.hex = digest_to_hex(h.finish());
  return out;
}

}  // namespace store
}  // namespace vdm
