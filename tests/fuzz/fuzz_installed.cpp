// installed.json: a read index written back reads as the same index, and
// writing is stable (equal indexes give equal bytes).
#include "check.hpp"
#include "formats/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto idx = vdm::parse_installed(fuzz::as_text(data, size));
  if (!idx) return 0;
  std::string text = vdm::installed_to_text(idx.value());
  auto again = vdm::parse_installed(text);
  FUZZ_CHECK(again.ok(), "written index does not read back: " + again.error() + "\n  " + text);
  FUZZ_CHECK(again.value() == idx.value(), "written index reads back different: " + text);
  FUZZ_CHECK(vdm::installed_to_text(again.value()) == text, "index bytes are not stable");
  return 0;
}
