// installed.json: every entry's time `m` reads as strtod reads its text, a
// read index written back reads as the same index, and writing is stable
// (equal indexes give equal bytes).
#include <map>
#include <string>

#include "base/json_reader.hpp"
#include "check.hpp"
#include "formats/formats.hpp"
#include "numbers.hpp"

namespace {

// The text of each entry's `m` by the entry's path, the later of a path given
// twice winning, in the object and the array forms of both records.
std::map<std::string, std::string> time_texts(std::string_view text) {
  fuzz::NumberTexts pass;
  FUZZ_CHECK(vdm::read_strict(text, pass), "the number pass refuses an index that reads");
  // A step's position has moved past the value it leads to.
  auto at = [](const fuzz::NumberTexts::Step& s, std::string_view key, std::size_t position) {
    return s.array ? s.next - 1 == position : s.key == key;
  };
  std::map<std::string, std::string> times;
  for (const auto& n : pass.numbers)
    if (n.at.size() == 3 && at(n.at[0], "files", 3) && !n.at[1].array && at(n.at[2], "m", 1))
      times[n.at[1].key] = n.text;
  return times;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto input = fuzz::as_text(data, size);
  auto idx = vdm::parse_installed(input);
  if (!idx) return 0;
  const auto times = time_texts(input);
  for (const auto& [path, entry] : idx.value().files) {
    auto t = times.find(path);
    FUZZ_CHECK(t != times.end(), "no time text for " + path);
    FUZZ_CHECK(fuzz::bits_of(entry.m) == fuzz::bits_of(fuzz::strtod_of(t->second)),
               "time read other than strtod reads it: " + t->second.substr(0, 60));
  }
  std::string text = vdm::installed_to_text(idx.value());
  auto again = vdm::parse_installed(text);
  FUZZ_CHECK(again.ok(), "written index does not read back: " + again.error() + "\n  " + text);
  FUZZ_CHECK(again.value() == idx.value(), "written index reads back different: " + text);
  FUZZ_CHECK(vdm::installed_to_text(again.value()) == text, "index bytes are not stable");
  return 0;
}
