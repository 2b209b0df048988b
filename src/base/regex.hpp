// A small PCRE2 wrapper: patterns are compiled once and matched against whole
// subjects.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

class Regex {
 public:
  // PCRE2 option bits (PCRE2_UTF, PCRE2_CASELESS…) passed to pcre2_compile.
  static Result<Regex, std::string> compile(std::string_view pattern, std::uint32_t options = 0);

  // True when the pattern matches the whole subject, anchored at both ends
  // (a final line break is not skipped over, as a bare "$" would).
  bool full_match(std::string_view subject) const;

 private:
  struct Code;
  std::shared_ptr<Code> code_;
};

}  // namespace base
}  // namespace vdm
