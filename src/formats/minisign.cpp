/*
 * Checks a minisign signature over a package. The signature and public-key files arrive as Base64
 * of their whole text; each is decoded to UTF-8 text, and its second line is Base64-decoded into a
 * fixed-layout binary record. After the key ids agree, the package, or its BLAKE2b-512 digest when
 * the signature is marked prehashed, is verified with Ed25519 through OpenSSL. The global
 * signature is then verified over the signature bytes followed by the trusted comment. Last, a
 * "version:" field in that comment must match the version the caller expects.
 */
#include "formats/minisign.hpp"

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <vector>

#include "base/json.hpp"
#include "formats/semver.hpp"

namespace vdm {
inline namespace formats {
namespace {

// Each failure returns one of these texts, or a text built from the file's role, so the caller
// gets a message and no code.
constexpr const char* kBadEncoding = "Invalid encoding in minisign data";
constexpr const char* kBadAlgorithm = "Unexpected signature algorithm";
constexpr const char* kOtherKey =
    "The signature was created with a different key than the one provided";
constexpr const char* kBadSignature = "The signature verification failed";

// Maps one character of the standard alphabet to its 6-bit value, and anything else, "=" included,
// to -1. For example 'a' is 26 and '/' is 63.
int b64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The text's lines, a final "\r" dropped from each.
std::vector<std::string_view> lines_of(std::string_view text) {
  // An empty text gives no lines, and a final "\n" adds no empty line: "a\r\nb\n" gives "a" and
  // "b".
  std::vector<std::string_view> out;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

std::string_view trim_ascii(std::string_view s) {
  auto ws = [](char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
  };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

struct PublicKey {
  std::string key_id;  // 8 bytes
  std::string key;     // 32 bytes
};

struct Signature {
  bool prehashed = false;
  std::string key_id;     // 8 bytes
  std::string signature;  // 64 bytes
  std::string trusted_comment;
  std::string global_signature;  // 64 bytes
};

Result<std::string, std::string> decode_file_text(std::string_view b64, const char* what) {
  auto text = base64_decode(b64);
  if (!text) return fail(std::string(what) + " is not valid Base64");
  if (!valid_utf8(*text)) return fail(std::string(what) + " does not decode to UTF-8 text");
  return std::move(*text);
}

Result<PublicKey, std::string> read_public_key(std::string_view text) {
  auto lines = lines_of(text);
  if (lines.size() < 2) return fail(std::string(kBadEncoding));
  auto bin = base64_decode(trim_ascii(lines[1]));
  // 42 bytes are 2 algorithm bytes, an 8-byte key id and a 32-byte key, matching the substr
  // offsets below.
  if (!bin || bin->size() != 42) return fail(std::string(kBadEncoding));
  if (bin->compare(0, 2, "Ed") != 0) return fail(std::string(kBadAlgorithm));
  return PublicKey{bin->substr(2, 8), bin->substr(10, 32)};
}

Result<Signature, std::string> read_signature(std::string_view text) {
  auto lines = lines_of(text);
  // The lines are the untrusted comment, the signature, the trusted comment and the global
  // signature.
  if (lines.size() < 4) return fail(std::string(kBadEncoding));
  auto bin = base64_decode(trim_ascii(lines[1]));
  // 74 bytes are 2 algorithm bytes, an 8-byte key id and a 64-byte signature.
  if (!bin || bin->size() != 74) return fail(std::string(kBadEncoding));
  constexpr std::string_view kTrusted = "trusted comment: ";
  // The prefix is matched exactly with no trimming; the text after it is what the global signature
  // covers.
  if (lines[2].substr(0, kTrusted.size()) != kTrusted) return fail(std::string(kBadEncoding));
  auto global = base64_decode(trim_ascii(lines[3]));
  if (!global || global->size() != 64) return fail(std::string(kBadEncoding));
  Signature s;
  std::string alg = bin->substr(0, 2);
  // "Ed" signs the data itself, while "ED" signs its BLAKE2b-512 digest.
  if (alg == "Ed")
    s.prehashed = false;
  else if (alg == "ED")
    s.prehashed = true;
  else
    return fail(std::string(kBadAlgorithm));
  s.key_id = bin->substr(2, 8);
  s.signature = bin->substr(10, 64);
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  s.global_signature = std::move(*global);
  return s;
}

// Any OpenSSL failure, including a key OpenSSL will not accept as an Ed25519 raw key, yields false
// rather than an error. Ed25519 takes no separate digest, hence the null digest and the one-shot
// EVP_DigestVerify.
bool ed25519_verify(const std::string& key, std::string_view message, const std::string& sig) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                  reinterpret_cast<const unsigned char*>(key.data()), key.size()),
      EVP_PKEY_free);
  if (!pkey) return false;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return false;
  return EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                          reinterpret_cast<const unsigned char*>(message.data()),
                          message.size()) == 1;
}

// Returns the 64-byte digest as raw bytes, or nullopt when OpenSSL fails.
std::optional<std::string> blake2b512(std::string_view data) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_blake2b512(), nullptr) != 1)
    return std::nullopt;
  return std::string(reinterpret_cast<const char*>(out.data()), len);
}

// The first tab-separated field of the trusted comment that names a version.
std::optional<std::string_view> signed_version(std::string_view comment) {
  // Only the start of each field is matched, and the first match wins:
  // "timestamp:1\tversion:1.2.3" gives "1.2.3".
  constexpr std::string_view kField = "version:";
  for (;;) {
    std::size_t tab = comment.find('\t');
    std::string_view field = comment.substr(0, tab);
    if (field.substr(0, kField.size()) == kField) return field.substr(kField.size());
    if (tab == std::string_view::npos) return std::nullopt;
    comment.remove_prefix(tab + 1);
  }
}

// "v1.2.0" and "1.2.0" compare equal once strip_v has run; text that does not parse as a semantic
// version falls back to exact comparison.
bool same_version(std::string_view a, std::string_view b) {
  a = strip_v(a);
  b = strip_v(b);
  auto va = parse_semver(a), vb = parse_semver(b);
  if (va && vb) return *va == *vb;
  return a == b;
}

}  // namespace

std::optional<std::string> base64_decode(std::string_view text) {
  // An empty text passes and decodes to an empty string.
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t i = 0; i < text.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      char c = text[i + k];
      if (c == '=') {
        // Padding only in the last group, only in its last two places, and
        // nothing but padding after it.
        if (i + 4 != text.size() || k < 2) return std::nullopt;
        ++pad;
        v[k] = 0;
        continue;
      }
      if (pad) return std::nullopt;
      v[k] = b64_value(c);
      if (v[k] < 0) return std::nullopt;
    }
    // Four 6-bit values fill 24 bits; a padded place counts as zero.
    std::uint32_t n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    // Bits below the last whole byte must be zero (canonical encoding).
    if ((pad == 1 && (n & 0xff)) || (pad == 2 && (n & 0xffff))) return std::nullopt;
    out += static_cast<char>((n >> 16) & 0xff);
    // With "QQ==" (pad 2), n is 16<<18, and only the top byte 0x41 ('A') is written.
    if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
    if (pad < 1) out += static_cast<char>(n & 0xff);
  }
  return out;
}

Status<std::string> verify_minisign(std::string_view data, std::string_view signature_b64,
                                    std::string_view public_key_b64,
                                    std::optional<std::string_view> expected_version) {
  // Both files from their Base64 text.
  auto sig_text = decode_file_text(signature_b64, "The signature");
  // Both texts are decoded before either is parsed, so a bad signature's Base64 is reported ahead
  // of any problem in the key.
  if (!sig_text) return fail(sig_text.error());
  auto key_text = decode_file_text(public_key_b64, "The public key");
  if (!key_text) return fail(key_text.error());
  auto key = read_public_key(*key_text);
  if (!key) return fail(key.error());
  auto sig = read_signature(*sig_text);
  if (!sig) return fail(sig.error());

  // The same key made it.
  if (sig->key_id != key->key_id) return fail(std::string(kOtherKey));

  // The package signature, then the global one over signature + comment.
  std::optional<std::string> digest;
  // Unprehashed signatures verify the package bytes directly.
  std::string_view message = data;
  if (sig->prehashed) {
    digest = blake2b512(data);
    if (!digest) return fail(std::string(kBadSignature));
    message = *digest;
  }
  if (!ed25519_verify(key->key, message, sig->signature)) return fail(std::string(kBadSignature));
  // The global message is the raw 64 signature bytes followed by the comment text, without the
  // "trusted comment: " prefix.
  std::string global_message = sig->signature + sig->trusted_comment;
  if (!ed25519_verify(key->key, global_message, sig->global_signature))
    return fail(std::string(kBadSignature));

  // The version the signer meant, when the comment names one.
  if (expected_version) {
    // A comment without a version field passes this check.
    if (auto signed_v = signed_version(sig->trusted_comment);
        signed_v && !same_version(*signed_v, *expected_version)) {
      return fail("The update was signed for version " + std::string(*signed_v) +
                  " but the update endpoint announced version " + std::string(*expected_version) +
                  ". The endpoint response may have been tampered with to force installing a "
                  "different release.");
    }
  }
  return ok_status<std::string>();
}

}  // namespace formats
}  // namespace vdm
