// The CDN's version file and manifest: reading never crashes, and every path
// an accepted manifest names either is refused or lands inside the folder.
#include <filesystem>

#include "check.hpp"
#include "formats/formats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  if (auto latest = vdm::parse_latest(text); !latest)
    FUZZ_CHECK(!latest.error().empty(), "a refusal carries its reason");
  auto m = vdm::parse_manifest(text);
  if (!m) {
    FUZZ_CHECK(!m.error().empty(), "a refusal carries its reason");
    return 0;
  }
  const std::filesystem::path base = "/srv/game";
  for (const auto& f : m.value().files) {
    (void)vdm::remote_file_path(f);
    auto p = vdm::safe_join(base, f.p);
    if (!p) continue;
    auto rel = p.value().lexically_relative(base);
    FUZZ_CHECK(!rel.empty() && *rel.begin() != "..", "manifest path escapes: " + f.p);
  }
  return 0;
}
