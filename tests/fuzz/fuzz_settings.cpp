// settings.json: whatever reads as a record writes back (file and reply
// forms) to text that reads as the same record.
#include "check.hpp"
#include "formats/settings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto s = vdm::parse_settings(fuzz::as_text(data, size));
  if (!s) return 0;
  std::string file = vdm::settings_file_text(s.value());
  auto from_file = vdm::parse_settings(std::string_view(file));
  FUZZ_CHECK(from_file.ok(), "settings file text does not read back: " + file);
  FUZZ_CHECK(from_file.value() == s.value(), "settings file text reads back different: " + file);
  std::string compact = vdm::settings_compact_text(s.value());
  auto from_compact = vdm::parse_settings(std::string_view(compact));
  FUZZ_CHECK(from_compact.ok() && from_compact.value() == s.value(),
             "settings reply text reads back different: " + compact);
  auto from_json = vdm::parse_settings(vdm::settings_to_json(s.value()));
  FUZZ_CHECK(from_json.ok() && from_json.value() == s.value(), "settings JSON value differs");
  return 0;
}
