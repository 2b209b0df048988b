// Minisign signature verification of launcher packages (Ed25519 through
// OpenSSL), including the check that the signature was made for the version
// the release document announced.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

// Strict standard Base64 (padding required, no white space).
std::optional<std::string> base64_decode(std::string_view text);

// Verifies `data` against `signature_b64` (Base64 of a whole minisign
// signature file) with `public_key_b64` (Base64 of a whole minisign
// public-key file). When `expected_version` is given and the trusted comment
// names a "version:" field, the two versions must agree.
Status<std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                    std::string_view public_key_b64,
                                    std::optional<std::string_view> expected_version);

}  // namespace formats
}  // namespace vdm
