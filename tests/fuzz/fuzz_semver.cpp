// Semantic versions: accepted text is written back unchanged, and precedence
// is a consistent order. Input: one or two versions split by "\n--\n".
#include "check.hpp"
#include "formats/semver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto p = fuzz::parts(fuzz::as_text(data, size), 2);
  std::vector<vdm::SemVer> read;
  for (auto text : p) {
    (void)vdm::strip_v(text);
    auto v = vdm::parse_semver(text);
    if (!v) continue;
    std::string back = v.value().to_string();
    FUZZ_CHECK(back == text, "written form differs from the text read: " + back);
    auto again = vdm::parse_semver(back);
    FUZZ_CHECK(again.ok() && again.value() == v.value(), "written form reads back different");
    FUZZ_CHECK((v.value() <=> v.value()) == 0, "a version is not equal to itself");
    read.push_back(std::move(v.value()));
  }
  if (read.size() == 2) {
    auto ab = read[0] <=> read[1];
    auto ba = read[1] <=> read[0];
    FUZZ_CHECK((ab < 0) == (ba > 0) && (ab == 0) == (ba == 0), "precedence is not antisymmetric");
    if (ab == 0) FUZZ_CHECK(read[0].to_string() == read[1].to_string(), "equal versions differ");
  }
  return 0;
}
