#pragma once
// Standard Base64 for building test inputs (signature and key files). Header
// only: the fuzz targets use it too, and they link none of the test support.
#include <openssl/evp.h>

#include <string>
#include <string_view>

namespace vdm::test {

inline std::string base64_encode(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

}  // namespace vdm::test
