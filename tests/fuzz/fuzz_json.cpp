// parse_strict: accepted text is valid UTF-8, its numbers read as strtod
// reads them, and both written forms of the value read back to the same value
// (a number past a double's range, read as an infinity, writes and reads back
// as null).
#include <cmath>

#include "base/json.hpp"
#include "check.hpp"
#include "numbers.hpp"

namespace {

// The value as the writers give it back: every infinity a null.
nlohmann::json as_written(const nlohmann::json& v) {
  if (v.is_number_float() && !std::isfinite(v.get<double>())) return nullptr;
  if (!v.is_structured()) return v;
  nlohmann::json out = v;
  for (auto it = out.begin(); it != out.end(); ++it) *it = as_written(*it);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  auto doc = vdm::parse_strict(text);
  if (!doc) {
    FUZZ_CHECK(!doc.error().empty(), "a refusal carries its reason");
    return 0;
  }
  FUZZ_CHECK(vdm::valid_utf8(text), "accepted text that is not UTF-8");
  fuzz::check_numbers_read_as_strtod(text);
  const auto& v = doc.value();
  (void)vdm::describe_json(v);
  const nlohmann::json written = as_written(v);
  std::string compact = vdm::to_text(v);
  auto again = vdm::parse_strict(compact);
  FUZZ_CHECK(again.ok(), "compact form does not read back: " + compact);
  FUZZ_CHECK(again.value() == written, "compact form reads back different: " + compact);
  std::string pretty = vdm::to_pretty_text(v);
  auto pretty_again = vdm::parse_strict(pretty);
  FUZZ_CHECK(pretty_again.ok() && pretty_again.value() == written,
             "pretty form reads back different: " + pretty);
  return 0;
}
