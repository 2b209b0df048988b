// Semantic versions (Semantic Versioning 2.0.0): parsing and precedence.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre;    // dot-separated identifiers, empty when none
  std::vector<std::string> build;  // build metadata identifiers

  std::string to_string() const;
  // Precedence: major, minor, patch, then pre-release (none ranks above any);
  // build metadata only breaks a tie (none ranks below any).
  std::strong_ordering operator<=>(const SemVer& o) const;
  bool operator==(const SemVer& o) const { return (*this <=> o) == 0; }
};

// Every leading "v" removed.
std::string_view strip_v(std::string_view text);

// Strict SemVer 2.0.0 text (no leading "v": strip it first).
Result<SemVer, std::string> parse_semver(std::string_view text);

}  // namespace formats
}  // namespace vdm
