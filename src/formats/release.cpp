/*
 * Reads the launcher release document from a parsed JSON value and picks the package for this
 * platform. read_launcher_release pulls the fields through a RecordReader, stops on its first
 * error, then checks the stripped version with parse_semver, pub_date with is_rfc3339, and either
 * a `platforms` map or a top-level url and signature. select_platform relies on that check: it
 * uses the top-level pair only when `platforms` is absent, and otherwise takes the first entry of
 * kPlatformKeys the map holds. check_absolute_url uses libcurl's URL parser and checks every
 * package address.
 */
#include "formats/release.hpp"

#include <curl/curl.h>

#include <memory>

#include "base/json.hpp"

namespace vdm {
inline namespace formats {
namespace {

constexpr const char* kRecord = "struct RemoteRelease";

// False when the range runs past the end, so callers can probe a position without checking the
// length first.
bool digits(std::string_view s, std::size_t at, std::size_t n) {
  if (at + n > s.size()) return false;
  for (std::size_t i = at; i < at + n; ++i)
    if (s[i] < '0' || s[i] > '9') return false;
  return true;
}

// Assumes digits() already accepted the same range. For example, "2026" gives 2026.
int num(std::string_view s, std::size_t at, std::size_t n) {
  int v = 0;
  for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (s[i] - '0');
  return v;
}

int days_in_month(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : d[m - 1];
}

// Both fields are required. The URL is checked only once both were read, and its message is
// prefixed with "url: ".
Result<ReleasePlatform, std::string> read_platform(const nlohmann::json& v) {
  RecordReader r(v, "struct ReleaseManifestPlatform", {"url", "signature"});
  ReleasePlatform p;
  p.url = r.text("url");
  p.signature = r.text("signature");
  if (r.ok()) {
    if (auto u = check_absolute_url(p.url); !u) r.set_error("url: " + u.error());
  }
  return r.finish(std::move(p));
}

}  // namespace

bool is_rfc3339(std::string_view s) {
  // date-time = full-date "T" partial-time time-offset
  if (s.size() < 20 || !digits(s, 0, 4) || s[4] != '-' || !digits(s, 5, 2) || s[7] != '-' ||
      !digits(s, 8, 2) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2) || s[13] != ':' ||
      !digits(s, 14, 2) || s[16] != ':' || !digits(s, 17, 2))
    return false;
  // The fixed prefix "YYYY-MM-DDTHH:MM:SS" fills the first 19 characters, and the size of at least
  // 20 leaves room for the offset.
  int y = num(s, 0, 4), mo = num(s, 5, 2), d = num(s, 8, 2);
  int h = num(s, 11, 2), mi = num(s, 14, 2), sec = num(s, 17, 2);
  // A second of 60 is accepted as a leap second, and the day is checked against the real month
  // length.
  if (mo < 1 || mo > 12 || d < 1 || d > days_in_month(y, mo) || h > 23 || mi > 59 || sec > 60)
    return false;
  std::size_t i = 19;
  // A fraction needs at least one digit, so "…:00.Z" is refused.
  if (i < s.size() && s[i] == '.') {
    std::size_t b = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == b) return false;
  }
  // A 'Z' must be the last character.
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) return i + 1 == s.size();
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    // The offset must be exactly ±HH:MM and end the text, as in "+05:30", where i + 6 equals the
    // size.
    if (!digits(s, i + 1, 2) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(s, i + 4, 2) ||
        i + 6 != s.size())
      return false;
    return num(s, i + 1, 2) <= 23 && num(s, i + 4, 2) <= 59;
  }
  // No offset at all, or any other character here, is refused.
  return false;
}

Status<std::string> check_absolute_url(const std::string& url, std::string* scheme) {
  // curl_url_cleanup frees the handle on every return path.
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> h(curl_url(), curl_url_cleanup);
  if (!h) return fail(std::string("out of memory"));
  // Only an address that names its own scheme counts as absolute.
  CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
  // On a parse failure the message is libcurl's text followed by the address.
  if (rc != CURLUE_OK) return fail(std::string(curl_url_strerror(rc)) + ": " + url);
  char* part = nullptr;
  // The scheme is copied into `scheme` before curl_free releases libcurl's buffer.
  if (curl_url_get(h.get(), CURLUPART_SCHEME, &part, 0) != CURLUE_OK || !part)
    return fail("relative URL without a base: " + url);
  if (scheme) *scheme = part;
  curl_free(part);
  return ok_status<std::string>();
}

Result<LauncherRelease, std::string> read_launcher_release(const nlohmann::json& v) {
  RecordReader r(v, kRecord, {"version", "notes", "pub_date", "platforms", "url", "signature"});
  LauncherRelease rel;
  // `name` is accepted in place of `version`, never beside it.
  std::string version_key = "version";
  // `name` is read only when `version` is missing. With both keys present, the error is set and
  // the read fails.
  if (r.ok() && v.is_object() && !v.contains("version") && v.contains("name")) version_key = "name";
  if (r.ok() && v.is_object() && v.contains("version") && v.contains("name"))
    r.set_error("duplicate field `version`");
  std::string version = r.text(version_key);
  rel.notes = r.opt_text("notes");
  rel.pub_date = r.opt_text("pub_date");
  // A null `platforms` counts as absent and leaves rel.platforms empty. The first entry that fails
  // read_platform gives the message.
  r.field(
      "platforms",
      [&](const nlohmann::json& p) -> std::string {
        if (p.is_null()) return {};
        if (!p.is_object()) return "invalid type: " + describe_json(p) + ", expected a map";
        std::map<std::string, ReleasePlatform> out;
        for (auto it = p.begin(); it != p.end(); ++it) {
          auto e = read_platform(it.value());
          if (!e) return e.error();
          out.emplace(it.key(), std::move(e.value()));
        }
        rel.platforms = std::move(out);
        return {};
      },
      true);
  rel.url = r.opt_text("url");
  rel.signature = r.opt_text("signature");
  // A reader error stops the read here, before the version or the date is looked at.
  if (!r.ok()) return fail(r.error());

  // For example, "v1.2.3" gives version_text "1.2.3", which parse_semver must accept.
  rel.version_text = std::string(strip_v(version));
  auto sv = parse_semver(rel.version_text);
  if (!sv) return fail(sv.error());
  rel.version = std::move(sv.value());
  if (rel.pub_date && !is_rfc3339(*rel.pub_date))
    return fail("invalid value for `pub_date`: \"" + *rel.pub_date +
                "\" is not an RFC 3339 date-time");
  // Without `platforms`, url and signature are both required and the url must be absolute. With
  // `platforms`, the top-level pair is not checked.
  if (!rel.platforms) {
    if (!rel.url) return fail(std::string("the `url` field was not set on the updater response"));
    if (auto u = check_absolute_url(*rel.url); !u) return fail("url: " + u.error());
    if (!rel.signature)
      return fail(std::string("the `signature` field was not set on the updater response"));
  }
  return rel;
}

Result<ReleasePlatform, std::string> select_platform(const LauncherRelease& r) {
  // read_launcher_release guarantees both values whenever `platforms` is absent.
  if (!r.platforms) return ReleasePlatform{*r.url, *r.signature};
  for (const char* key : kPlatformKeys) {
    auto it = r.platforms->find(key);
    if (it != r.platforms->end()) return it->second;
  }
  // The message lists every key tried, for example ["windows-x86_64-nsis", "windows-x86_64"].
  std::string tried = "[";
  for (std::size_t i = 0; i < std::size(kPlatformKeys); ++i) {
    if (i) tried += ", ";
    tried += std::string("\"") + kPlatformKeys[i] + "\"";
  }
  tried += "]";
  return fail("None of the fallback platforms `" + tried +
              "` were found in the response `platforms` object");
}

}  // namespace formats
}  // namespace vdm
