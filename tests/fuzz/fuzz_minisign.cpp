// Minisign signature and public-key files as they come from the release
// document. Input: signature file text, "\n--\n", public-key file text,
// "\n--\n", signed data, "\n--\n", announced version. The texts are
// Base64-encoded here so the fuzzer works on the file contents themselves;
// raw Base64 decoding is checked on its own against an encoder.
#include "check.hpp"
#include "formats/minisign.hpp"
#include "support/base64.hpp"

using vdm::test::base64_encode;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto in = fuzz::as_text(data, size);

  // Decoding is strict: whatever it accepts is canonical Base64 of its output.
  if (auto raw = vdm::base64_decode(in)) {
    FUZZ_CHECK(base64_encode(*raw) == in, "accepted Base64 that is not canonical");
  }
  auto round = vdm::base64_decode(base64_encode(in));
  FUZZ_CHECK(round && *round == in, "Base64 round trip lost bytes");

  auto p = fuzz::parts(in, 4);
  std::string sig = base64_encode(p[0]);
  std::string key = base64_encode(p.size() > 1 ? p[1] : std::string_view());
  std::string_view signed_data = p.size() > 2 ? p[2] : std::string_view();
  std::optional<std::string_view> version;
  if (p.size() > 3) version = p[3];
  auto st = vdm::verify_minisign(signed_data, sig, key, version);
  if (!st) FUZZ_CHECK(!st.error().empty(), "a refusal carries its reason");
  // The same texts handed over raw (not Base64) must be refused, not crash.
  (void)vdm::verify_minisign(signed_data, p[0], key, version);
  return 0;
}
