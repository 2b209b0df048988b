// The player-count page of the game's site: scanning never crashes or hangs,
// and every name in the table is trimmed and lower-cased.
#include "base/text.hpp"
#include "check.hpp"
#include "formats/count_table.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string page = vdm::utf8_lossy(fuzz::as_text(data, size));
  auto table = vdm::build_count_table(page);
  for (const auto& [name, count] : table) {
    (void)count;
    FUZZ_CHECK(vdm::utf8_lower(name) == name, "name not lower-cased: " + name);
    if (!name.empty()) {
      FUZZ_CHECK(
          name.front() != ' ' && name.back() != ' ' && name.front() != '\t' && name.back() != '\n',
          "name not trimmed: [" + name + "]");
    }
  }
  return 0;
}
