// UTF-8 helpers that every outside text passes through: their output is
// always valid UTF-8, and valid input survives the lossy pass unchanged.
#include "base/json.hpp"
#include "base/text.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::as_text(data, size);
  bool valid = vdm::valid_utf8(in);
  std::string lossy = vdm::utf8_lossy(in);
  FUZZ_CHECK(vdm::valid_utf8(lossy), "utf8_lossy gave invalid UTF-8");
  if (valid) FUZZ_CHECK(lossy == in, "utf8_lossy changed valid text");
  std::string lower = vdm::utf8_lower(in);
  FUZZ_CHECK(vdm::valid_utf8(lower), "utf8_lower gave invalid UTF-8");
  FUZZ_CHECK(vdm::utf8_lower(lower) == lower, "utf8_lower is not idempotent");
  return 0;
}
