/*
 * Parses Semantic Versioning text into SemVer, prints it back and orders versions. parse_semver
 * first cuts the build part at the first '+', then the pre-release part at the first '-' of what
 * is left, then requires three plain numbers. to_string rebuilds the text from the stored fields.
 * operator<=> compares the numbers, then the pre-release list, then the build list, and
 * compare_idents supplies the order for both lists.
 */
#include "formats/semver.hpp"

#include <algorithm>

namespace vdm {
inline namespace formats {
namespace {

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Each identifier is a non-empty run of ASCII letters, digits and '-'. This refuses the empty
// pieces that split keeps.
bool ident_chars(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
  });
}

// Empty pieces are kept. For example, "a..b" gives {"a", "", "b"} and "" gives {""}.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  std::size_t b = 0;
  for (;;) {
    std::size_t e = s.find(sep, b);
    out.push_back(s.substr(b, e == std::string_view::npos ? std::string_view::npos : e - b));
    if (e == std::string_view::npos) return out;
    b = e + 1;
  }
}

// "0" is allowed but "01" is not. The bound is tested before multiplying, so 18446744073709551615
// passes and 18446744073709551616 fails on its last digit.
Result<std::uint64_t, std::string> number(std::string_view s, const char* what) {
  if (!all_digits(s)) return fail(std::string("invalid ") + what + " version number");
  if (s.size() > 1 && s[0] == '0')
    return fail(std::string("invalid leading zero in ") + what + " version number");
  std::uint64_t v = 0;
  for (char c : s) {
    std::uint64_t d = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - d) / 10)
      return fail(std::string("value of ") + what + " version number exceeds u64");
    v = v * 10 + d;
  }
  return v;
}

// Identifier order shared by pre-release and build parts: numeric ones by
// value and below alphanumeric ones, those in ASCII order; a longer list wins
// when one is a prefix of the other.
std::strong_ordering compare_idents(const std::vector<std::string>& a,
                                    const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) {
    bool an = all_digits(a[i]), bn = all_digits(b[i]);
    if (an && bn) {
      // No leading zeros in pre-release numbers; build numbers may have them.
      std::string_view x = a[i], y = b[i];
      while (x.size() > 1 && x[0] == '0') x.remove_prefix(1);
      while (y.size() > 1 && y[0] == '0') y.remove_prefix(1);
      // Once leading zeros are gone, a shorter digit string is the smaller number ("9" before
      // "10"). At equal length, text order matches numeric order.
      if (auto c = x.size() <=> y.size(); c != 0) return c;
      if (auto c = x <=> y; c != 0) return c;
      // Equal values that differ only in padding are ordered by length, so "7" comes before "007".
      if (auto c = a[i].size() <=> b[i].size(); c != 0) return c;
    } else if (an != bn) {
      // A numeric identifier ranks below an alphanumeric one.
      return an ? std::strong_ordering::less : std::strong_ordering::greater;
    } else if (auto c = a[i] <=> b[i]; c != 0) {
      return c;
    }
  }
  // When all shared identifiers are equal, the longer list ranks higher, so "alpha" comes before
  // "alpha.1".
  return a.size() <=> b.size();
}

}  // namespace

// For example, "vv1.0.0" gives "1.0.0".
std::string_view strip_v(std::string_view text) {
  while (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  return text;
}

Result<SemVer, std::string> parse_semver(std::string_view text) {
  SemVer v;
  std::string_view core = text;
  // The build part is cut first, so a hyphen inside it stays there: "1.0.0+a-b" has build "a-b". A
  // second '+' lands in an identifier and fails ident_chars.
  if (auto plus = core.find('+'); plus != std::string_view::npos) {
    for (auto id : split(core.substr(plus + 1), '.')) {
      if (!ident_chars(id))
        return fail(std::string("invalid build metadata in version `") + std::string(text) + "`");
      v.build.emplace_back(id);
    }
    core = core.substr(0, plus);
  }
  if (auto dash = core.find('-'); dash != std::string_view::npos) {
    for (auto id : split(core.substr(dash + 1), '.')) {
      // A numeric pre-release identifier may not start with zero ("01" is refused). A build
      // identifier may.
      if (!ident_chars(id) || (all_digits(id) && id.size() > 1 && id[0] == '0'))
        return fail(std::string("invalid pre-release identifier in version `") + std::string(text) +
                    "`");
      v.pre.emplace_back(id);
    }
    core = core.substr(0, dash);
  }
  auto parts = split(core, '.');
  if (parts.size() != 3)
    return fail(std::string("unexpected version format `") + std::string(text) +
                "`, expected major.minor.patch");
  static const char* names[] = {"major", "minor", "patch"};
  std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
  for (int i = 0; i < 3; ++i) {
    auto n = number(parts[i], names[i]);
    if (!n) return fail(n.error() + " in version `" + std::string(text) + "`");
    *fields[i] = *n;
  }
  return v;
}

std::string SemVer::to_string() const {
  std::string s = std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
  // The lead character goes before the first identifier and '.' between the rest, so pre {"rc",
  // "1"} gives "-rc.1".
  auto join = [&](char lead, const std::vector<std::string>& ids) {
    for (std::size_t i = 0; i < ids.size(); ++i) {
      s += i ? '.' : lead;
      s += ids[i];
    }
  };
  join('-', pre);
  join('+', build);
  return s;
}

std::strong_ordering SemVer::operator<=>(const SemVer& o) const {
  if (auto c = major <=> o.major; c != 0) return c;
  if (auto c = minor <=> o.minor; c != 0) return c;
  if (auto c = patch <=> o.patch; c != 0) return c;
  // A version without a pre-release ranks above the same version with one, so 1.0.0 ranks above
  // 1.0.0-rc.1.
  if (pre.empty() != o.pre.empty())
    return pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  if (auto c = compare_idents(pre, o.pre); c != 0) return c;
  // Build lists are compared only on a full tie. Different build metadata therefore makes
  // operator== false.
  return compare_idents(build, o.build);
}

}  // namespace formats
}  // namespace vdm
