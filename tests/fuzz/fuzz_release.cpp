// The launcher release document: reading never crashes, and an accepted
// release always offers a package for this platform or a clear refusal.
#include "base/json.hpp"
#include "check.hpp"
#include "formats/release.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto text = fuzz::as_text(data, size);
  (void)vdm::is_rfc3339(text);
  auto doc = vdm::parse_strict(text);
  if (!doc) return 0;
  auto rel = vdm::read_launcher_release(doc.value());
  if (!rel) {
    FUZZ_CHECK(!rel.error().empty(), "a refusal carries its reason");
    return 0;
  }
  const auto& r = rel.value();
  FUZZ_CHECK(r.version.to_string() == r.version_text, "version text and value disagree");
  if (r.pub_date) FUZZ_CHECK(vdm::is_rfc3339(*r.pub_date), "accepted a bad pub_date");
  if (!r.platforms) FUZZ_CHECK(r.url && r.signature, "no platforms and no url/signature");
  auto pick = vdm::select_platform(r);
  if (!pick) FUZZ_CHECK(r.platforms.has_value(), "the single-package form was refused");
  return 0;
}
