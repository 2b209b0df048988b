// The launcher release document ("latest.json" under the launcher base) and
// the choice of the package for this platform.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "formats/semver.hpp"

namespace vdm {
inline namespace formats {

struct ReleasePlatform {
  std::string url;
  std::string signature;
};

struct LauncherRelease {
  SemVer version;
  std::string version_text;  // leading "v" removed
  std::optional<std::string> notes;
  std::optional<std::string> pub_date;
  std::optional<std::map<std::string, ReleasePlatform>> platforms;
  std::optional<std::string> url;  // used only without `platforms`
  std::optional<std::string> signature;
};

// Platform keys, in the order they are tried.
inline constexpr const char* kPlatformKeys[] = {"windows-x86_64-nsis", "windows-x86_64"};

Result<LauncherRelease, std::string> read_launcher_release(const nlohmann::json& v);

// The package address and signature of an offered release.
Result<ReleasePlatform, std::string> select_platform(const LauncherRelease& r);

// True for an RFC 3339 date-time ("2026-12-09T20:00:00Z", offsets, fractions).
bool is_rfc3339(std::string_view text);

// Parses an absolute URL; the parser's message otherwise. `scheme` gets the
// lower-cased scheme.
Status<std::string> check_absolute_url(const std::string& url, std::string* scheme = nullptr);

}  // namespace formats
}  // namespace vdm
