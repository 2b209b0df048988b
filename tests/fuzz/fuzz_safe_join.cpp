// safe_join: an accepted relative path always names something strictly inside
// the base folder, built only of plain components.
#include <filesystem>

#include "check.hpp"
#include "formats/formats.hpp"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto rel = fuzz::as_text(data, size);
  const fs::path base = "/srv/game/root";
  auto out = vdm::safe_join(base, rel);
  if (!out) return 0;
  const fs::path& p = out.value();
  std::string shown(rel);
  // Starts with the base, component by component.
  auto bi = base.begin();
  auto pi = p.begin();
  for (; bi != base.end(); ++bi, ++pi) {
    FUZZ_CHECK(pi != p.end() && *pi == *bi, "result leaves the base: " + shown);
  }
  FUZZ_CHECK(pi != p.end(), "result is the base itself: " + shown);
  for (; pi != p.end(); ++pi) {
    std::string c = pi->string();
    FUZZ_CHECK(!c.empty() && c != ".." && c != ".", "dot or empty component: " + shown);
    FUZZ_CHECK(c.find_first_of("/\\:") == std::string::npos && c.find('\0') == std::string::npos,
               "separator, colon or NUL inside a component: " + shown);
  }
  FUZZ_CHECK(p.lexically_normal() == p, "result is not in normal form: " + shown);
  return 0;
}
