// Package signatures made by the real minisign tool, checked by our verifier;
// semantic-version order; the release document reader.
#include <gtest/gtest.h>

#include "base/json.hpp"
#include "formats/minisign.hpp"
#include "formats/release.hpp"
#include "formats/semver.hpp"
#include "support/services_support.hpp"
#include "support/test_env.hpp"
#include "vdm/config.hpp"

namespace vdm {
namespace {

using test::minisign_sign;
using test::public_key_b64;

// The explicit length makes the string keep the NUL byte and the bytes after it, so the signed
// payload is binary data rather than a C string.
const std::string kPackage = std::string("MZ\x90\x00 launcher package bytes \x01\x02\xff", 30);

TEST(Minisign, AcceptsBothAlgorithmsOfTheRealTool) {
  // Each pass signs with one of the two algorithms of the real tool. The failure label prints "Ed"
  // for the legacy one and "ED" for the other, so a failure shows which one was refused.
  for (bool legacy : {false, true}) {
    auto sig = minisign_sign(kPackage, "timestamp:1\tfile:pkg.exe\tversion:1.0.3", legacy);
    auto r = verify_minisign(kPackage, sig, public_key_b64(), std::string_view("1.0.3"));
    EXPECT_TRUE(r.ok()) << (legacy ? "Ed: " : "ED: ") << r.error();
    // A trusted comment without a version field names no version to check.
    auto plain = minisign_sign(kPackage, "timestamp:1\tfile:pkg.exe", legacy);
    // An announced 9.9.9 is accepted because the trusted comment carries no `version:` field to
    // compare it with.
    EXPECT_TRUE(verify_minisign(kPackage, plain, public_key_b64(), std::string_view("9.9.9")).ok());
  }
}

// Swaps one Base64 line of a signature file for another text.
std::string with_line(const std::string& sig_b64, std::size_t line, const std::string& text) {
  // Splits the decoded file at each '\n' and keeps only lines that end in a newline. It replaces
  // line `line`, re-joins the lines with a trailing newline each and re-encodes. `at` throws if
  // the file has fewer lines.
  std::string file = *base64_decode(sig_b64);
  std::vector<std::string> lines;
  std::size_t b = 0;
  for (std::size_t e; (e = file.find('\n', b)) != std::string::npos; b = e + 1)
    lines.push_back(file.substr(b, e - b));
  lines.at(line) = text;
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return test::base64_encode(out);
}

TEST(Minisign, RefusesWhatWasNotSignedWithOurKeyForThisVersion) {
  const std::string sig = minisign_sign(kPackage, "timestamp:1\tversion:1.0.3");
  const std::string key = public_key_b64();
  // The algorithm bytes of the signature line, set to an unknown pair.
  std::string file = *base64_decode(sig);
  // `l1` is the start of the second line (the signature line) and `l1e` is its newline. Both are
  // reused below to cut the file short.
  std::size_t l1 = file.find('\n') + 1, l1e = file.find('\n', l1);
  std::string raw = *base64_decode(file.substr(l1, l1e - l1));
  // The first two decoded bytes of the signature line name the algorithm. Writing "XY" there must
  // be refused before any key or signature check.
  raw[0] = 'X';
  raw[1] = 'Y';
  std::string unknown_alg = with_line(sig, 1, test::base64_encode(raw));

  // The cases below are arranged so that each refusal comes from a single check. "tampered trusted
  // comment" announces 1.0.4 so the version comparison passes and only the global signature can
  // fail. The cut-short file keeps just the first two lines, without the final newline.
  struct Case {
    const char* what;
    std::string data, sig, key;
    std::optional<std::string_view> version;
    std::string error;  // prefix
  } cases[] = {
      {"tampered package", kPackage + "x", sig, key, "1.0.3", "The signature verification failed"},
      {"other key", kPackage, minisign_sign(kPackage, "version:1.0.3", false, "other"), key,
       "1.0.3", "The signature was created with a different key than the one provided"},
      {"tampered trusted comment", kPackage,
       with_line(sig, 2, "trusted comment: timestamp:1\tversion:1.0.4"), key, "1.0.4",
       "The signature verification failed"},
      {"signed for another version", kPackage, minisign_sign(kPackage, "version:1.0.4"), key,
       "1.0.3",
       "The update was signed for version 1.0.4 but the update endpoint announced version 1.0.3. "
       "The endpoint response may have been tampered with to force installing a different "
       "release."},
      {"signature not Base64", kPackage, "not base64!", key, "1.0.3",
       "The signature is not valid Base64"},
      {"signature Base64 without padding", kPackage, sig.substr(0, sig.find('=')), key, "1.0.3",
       "The signature is not valid Base64"},
      {"public key not Base64", kPackage, sig, "???", "1.0.3",
       "The public key is not valid Base64"},
      {"unknown algorithm", kPackage, unknown_alg, key, "1.0.3", "Unexpected signature algorithm"},
      {"signature file cut short", kPackage, test::base64_encode(file.substr(0, l1e)), key, "1.0.3",
       "Invalid encoding in minisign data"},
      {"missing trusted comment prefix", kPackage, with_line(sig, 2, "timestamp:1\tversion:1.0.3"),
       key, "1.0.3", "Invalid encoding in minisign data"},
  };
  for (const auto& c : cases) {
    auto r = verify_minisign(c.data, c.sig, c.key, c.version);
    ASSERT_FALSE(r.ok()) << c.what;
    // Only a prefix is compared: `substr` of a shorter message yields the whole message, which
    // then simply fails to match.
    EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
  }
}

// Equal versions compare by semantic-version rules when both sides parse. Otherwise the texts must
// be equal, as "release-3" shows. Only the first `version:` field of the trusted comment is read.
TEST(Minisign, SignedVersionComparesAsSemanticVersions) {
  struct Case {
    std::string comment, announced;
    bool ok;
  } cases[] = {
      {"version:v1.0.3", "1.0.3", true},  // leading "v" ignored on both sides
      {"a:b\tversion:1.0.3+build.7", "1.0.3+build.7", true},
      {"version:1.0.3+build.7", "1.0.3", false},  // build metadata counts
      {"version:1.0.3-beta.1", "1.0.3", false},
      {"version:release-3", "release-3", true},         // not semantic versions: texts equal
      {"version:1.0.3\tversion:1.0.4", "1.0.3", true},  // the first field counts
  };
  for (const auto& c : cases) {
    // Every case signs with the legacy algorithm, so only the version comparison varies.
    auto sig = minisign_sign(kPackage, c.comment, true);
    EXPECT_EQ(verify_minisign(kPackage, sig, public_key_b64(), std::string_view(c.announced)).ok(),
              c.ok)
        << c.comment << " vs " << c.announced;
  }
}

TEST(Minisign, TheConfiguredKeyIsAMinisignPublicKey) {
  // Pins the configured key's text length. It is checked as-is, not decoded here.
  EXPECT_EQ(std::string_view(config::kUpdatePublicKey).size(), 152u);
  // It reads as a key: a package signed with the test key is refused for the
  // key identifier, not for the key's encoding.
  auto r = verify_minisign(kPackage, minisign_sign(kPackage, "x"), config::kUpdatePublicKey,
                           std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The signature was created with a different key than the one provided");
}

TEST(Base64, IsStrict) {
  EXPECT_EQ(base64_decode("aGk="), "hi");
  EXPECT_EQ(base64_decode(""), "");
  EXPECT_EQ(base64_decode("aGkh"), "hi!");
  // Strict decoding refuses missing padding, padding in the middle, a trailing newline and the '-'
  // of the URL-safe alphabet. It also refuses "aGl=": 'l' leaves a nonzero low bit after "hi",
  // whereas the canonical "aGk=" leaves zero bits.
  for (const char* bad : {"aGk", "aG=k", "aGk=\n", "a===", "aGl=", "aGk=aGk=", "aGk-"})
    EXPECT_FALSE(base64_decode(bad)) << bad;
}

TEST(SemVer, PrecedenceFollowsSemVer2) {
  // Each entry must compare below the next. Build metadata also orders here: "1.0.0" < "1.0.0+1" <
  // "1.0.0+2" < "1.0.0+a".
  const char* ascending[] = {"1.0.0-alpha",  "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",   "1.0.0-beta.2",  "1.0.0-beta.11",
                             "1.0.0-rc.1",   "1.0.0",         "1.0.0+1",
                             "1.0.0+2",      "1.0.0+a",       "1.0.2",
                             "1.0.3-beta.1", "1.0.3",         "1.1.0",
                             "2.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto a = parse_semver(ascending[i]), b = parse_semver(ascending[i + 1]);
    ASSERT_TRUE(a.ok() && b.ok()) << ascending[i];
    EXPECT_LT(*a, *b) << ascending[i] << " < " << ascending[i + 1];
  }
  // `strip_v` removes every leading 'v'. `parse_semver` itself refuses "v1.0.0", so callers strip
  // first.
  EXPECT_EQ(strip_v("vv1.0.3"), "1.0.3");
  for (const char* bad : {"1.0", "1.0.0.0", "01.0.0", "1.0.0-", "1.0.0-01", "1.0.0+", "1.0.0-a..b",
                          "", "v1.0.0", "1.0.x"})
    EXPECT_FALSE(parse_semver(bad).ok()) << bad;
  // Parsing then printing gives the same text back, pre-release and build parts included.
  EXPECT_EQ(parse_semver("1.2.3-rc.1+b.5")->to_string(), "1.2.3-rc.1+b.5");
}

// Parses strict JSON, then reads the release document. A JSON syntax error is returned unchanged,
// before any field check.
Result<LauncherRelease, std::string> read(const std::string& text) {
  auto v = parse_strict(text);
  if (!v) return fail(v.error());
  return read_launcher_release(*v);
}

TEST(LauncherReleaseDocument, ReadsTheFieldsAndRefusesBadDocuments) {
  // The leading "v" is stripped, unknown fields like "extra" are ignored, and fractional seconds
  // with a numeric offset are accepted.
  auto r = read(R"({"version":"v1.0.3","notes":"n","pub_date":"2026-12-09T20:00:00.5+01:00",
                   "platforms":{"windows-x86_64":{"url":"https://x/p.exe","signature":"s"}},"extra":1})");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->version_text, "1.0.3");
  EXPECT_EQ(select_platform(*r)->url, "https://x/p.exe");
  // The flat form: `name` stands in for `version`, and `url` and `signature` sit at the top level.
  EXPECT_TRUE(read(R"({"name":"1.0.3","url":"https://x/p","signature":"s"})").ok());
  // The positional array form, with nulls at the positions between the version and the URL.
  EXPECT_TRUE(read(R"(["1.0.3",null,null,null,"https://x/p","s"])").ok());

  struct Case {
    const char* doc;
    const char* error;  // part of the message
  } cases[] = {
      {R"({"url":"https://x/p","signature":"s"})", "missing field `version`"},
      {R"({"version":"1.0.3","signature":"s"})",
       "the `url` field was not set on the updater response"},
      {R"({"version":"1.0.3","url":"https://x/p"})",
       "the `signature` field was not set on the updater response"},
      {R"({"version":"1.0.3","url":"p.exe","signature":"s"})", "p.exe"},
      {R"({"version":"1.0.3","pub_date":"2026-02-30T00:00:00Z","url":"https://x/p","signature":"s"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.3","pub_date":"2026-12-09 20:00","url":"https://x/p","signature":"s"})",
       "invalid value for `pub_date`: "},
      {R"({"version":"1.0.3","platforms":{"windows-x86_64":{"url":"https://x/p"}}})",
       "missing field `signature`"},
      {R"({"version":"1.0.3","platforms":[],"url":"https://x/p","signature":"s"})",
       "expected a map"},
      {R"({"version":"1.0","url":"https://x/p","signature":"s"})", "1.0"},
      {R"({"version":"1.0.3","name":"1.0.3","url":"https://x/p","signature":"s"})",
       "duplicate field `version`"},
      {R"({"version":7,"url":"https://x/p","signature":"s"})", "invalid type"},
  };
  for (const auto& c : cases) {
    auto res = read(c.doc);
    ASSERT_FALSE(res.ok()) << c.doc;
    // Each expected text only has to occur somewhere in the message.
    EXPECT_NE(res.error().find(c.error), std::string::npos) << c.doc << " → " << res.error();
  }
  // A key given twice is refused by the JSON reader itself.
  EXPECT_FALSE(
      read(R"({"version":"1.0.3","version":"1.0.4","url":"https://x/p","signature":"s"})").ok());
}

TEST(LauncherReleaseDocument, PlatformKeysInOrderAndTheFallbackMessage) {
  auto both = read(R"({"version":"1.0.3","platforms":{
      "windows-x86_64":{"url":"https://x/plain","signature":"s"},
      "windows-x86_64-nsis":{"url":"https://x/nsis","signature":"s"}}})");
  // When both keys exist, the "-nsis" entry wins over the plain one.
  EXPECT_EQ(select_platform(*both)->url, "https://x/nsis");
  auto none = read(R"({"version":"1.0.3","platforms":{},"url":"https://x/top","signature":"s"})");
  // An empty `platforms` map does not fall back to the top-level `url`. The error lists the keys
  // in the order they are tried.
  auto sel = select_platform(*none);
  ASSERT_FALSE(sel.ok());
  EXPECT_EQ(sel.error(),
            "None of the fallback platforms `[\"windows-x86_64-nsis\", \"windows-x86_64\"]` were "
            "found in "
            "the response `platforms` object");
}

TEST(Rfc3339, DateTimes) {
  // Accepted: a leap second (:60), lower-case 't' and 'z', 29 February in the leap year 2024, and
  // fractional seconds with a half-hour offset.
  for (const char* ok :
       {"2026-12-09T20:00:00Z", "2024-02-29T23:59:60z", "2026-01-01t00:00:00.123456-03:30"})
    EXPECT_TRUE(is_rfc3339(ok)) << ok;
  for (const char* bad :
       {"2026-12-09", "2026-12-09T20:00Z", "2023-02-29T00:00:00Z", "2026-13-01T00:00:00Z",
        "2026-12-09T24:00:00Z", "2026-12-09T20:00:00", "2026-12-09T20:00:00.Z",
        "2026-12-09T20:00:00+0100", "2026-12-09T20:00:00Z "})
    EXPECT_FALSE(is_rfc3339(bad)) << bad;
}

}  // namespace
}  // namespace vdm
