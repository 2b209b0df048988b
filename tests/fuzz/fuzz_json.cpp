// parse_strict: accepted text is valid UTF-8, and both written forms of the
// value read back to the same value.
#include "base/json.hpp"
#include "check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto doc = vdm::parse_strict(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty(), "a refusal carries its reason");
    return 0;
  }
  FUZZ_CHECK(vdm::valid_utf8(text), "accepted text that is not UTF-8");
  const auto& v = doc.value();
  (void)vdm::describe_json(v);
  std::string compact = vdm::to_text(v);
  auto again = vdm::parse_strict(compact);
  FUZZ_CHECK(again.ok(), "compact form does not read back: " + compact);
  FUZZ_CHECK(again.value() == v, "compact form reads back different: " + compact);
  std::string pretty = vdm::to_pretty_text(v);
  auto pretty_again = vdm::parse_strict(pretty);
  FUZZ_CHECK(pretty_again.ok() && pretty_again.value() == v,
             "pretty form reads back different: " + pretty);
  return 0;
}
