/*
 * Compiles PCRE2 patterns into a handle that Regex copies share, and tests whole subjects against
 * them. compile hands the pcre2_code to Code, which frees it when the last copy goes; full_match
 * creates fresh match data on each call.
 */
#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace vdm {
inline namespace base {

// Owns the compiled pattern and frees it once, when the last Regex sharing it is destroyed.
struct Regex::Code {
  pcre2_code* code = nullptr;
  ~Code() { pcre2_code_free(code); }
};

namespace {

std::string pcre2_error_text(int code) {
  PCRE2_UCHAR buf[256];
  int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative result means the message could not be produced, so the bare number is reported.
  if (n < 0) return "regex error " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// Match data sized for the pattern; one per call keeps a shared pattern safe
// to use from several threads.
struct MatchData {
  explicit MatchData(const pcre2_code* code)
      : md(pcre2_match_data_create_from_pattern(code, nullptr)) {}
  ~MatchData() { pcre2_match_data_free(md); }
  pcre2_match_data* md;
};

}  // namespace

Result<Regex, std::string> Regex::compile(std::string_view pattern, std::uint32_t options) {
  int err = 0;
  PCRE2_SIZE at = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                   options, &err, &at, nullptr);
  if (!code) return fail("regex: " + pcre2_error_text(err) + " at offset " + std::to_string(at));
  Regex r;
  r.code_ = std::make_shared<Code>();
  r.code_->code = code;
  return r;
}

bool Regex::full_match(std::string_view subject) const {
  // A default-constructed Regex, never compiled, matches nothing.
  if (!code_) return false;
  MatchData m(code_->code);
  if (!m.md) return false;
  int rc = pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                       PCRE2_ANCHORED | PCRE2_ENDANCHORED, m.md, nullptr);
  // No match and a matching error both give a negative rc, so both return false.
  return rc >= 0;
}

}  // namespace base
}  // namespace vdm
