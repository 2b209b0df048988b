/*
 * Turns a request path of the page scheme into an answer from the embedded table. The path becomes
 * a key, the key is found by a linear scan, the file's Brotli stream is inflated to its recorded
 * size, and the key's extension picks the content type. serve_asset ties these steps together and
 * puts the policy, nosniff and no-cache headers on every answer, error answers included.
 */
#include "shell/assets.hpp"

#include <brotli/decode.h>

#include <cstdint>

#include "base/text.hpp"

namespace vdm {
inline namespace shell {

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key) {
  for (const auto& f : files)
    if (key == f.key) return &f;
  return nullptr;
}

// The buffer is sized to plain_size up front, and n tells how much was written; any decoder
// failure, or a stream that inflates to a different length than recorded, counts as damaged.
std::optional<std::string> decompress(const EmbeddedFile& f) {
  std::string out(f.plain_size, '\0');
  size_t n = out.size();
  auto r = BrotliDecoderDecompress(f.size, f.data, &n, reinterpret_cast<std::uint8_t*>(out.data()));
  if (r != BROTLI_DECODER_RESULT_SUCCESS || n != f.plain_size) return std::nullopt;
  return out;
}

std::string asset_key(std::string_view path) {
  // Everything from the first '?' or '#' is cut before decoding, so "/a.js?v=2#top" becomes
  // "/a.js".
  if (auto q = path.find_first_of("?#"); q != std::string_view::npos) path = path.substr(0, q);
  std::string out;
  for (size_t i = 0; i < path.size(); ++i) {
    // An escape needs two characters after the '%' (i + 2 must be a valid index), and both must be
    // hex digits; otherwise the '%' is copied as is, so "%4G" stays three characters.
    int hi = path[i] == '%' && i + 2 < path.size() ? hex_digit_value(path[i + 1]) : -1;
    int lo = hi >= 0 ? hex_digit_value(path[i + 2]) : -1;
    if (lo >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
  // An empty path becomes "/", which the next line turns into the start page.
  if (out.empty() || out[0] != '/') out.insert(out.begin(), '/');
  if (out == "/") out = "/index.html";
  return out;
}

std::string mime_type(std::string_view key) {
  // The extension is what follows the last dot, compared case-sensitively; "logo.PNG" or a key
  // with no dot falls through to application/octet-stream.
  auto dot = key.rfind('.');
  std::string_view ext = dot == std::string_view::npos ? std::string_view() : key.substr(dot + 1);
  struct M {
    std::string_view ext, type;
  };
  static constexpr M kTypes[] = {
      {"html", "text/html; charset=utf-8"},
      {"js", "text/javascript; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},
      {"json", "application/json"},
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"svg", "image/svg+xml"},
      {"webp", "image/webp"},
      {"gif", "image/gif"},
      {"ico", "image/x-icon"},
      {"woff2", "font/woff2"},
      {"txt", "text/plain; charset=utf-8"},
  };
  for (const auto& m : kTypes)
    if (m.ext == ext) return std::string(m.type);
  return "application/octet-stream";
}

AssetResponse serve_asset(std::span<const EmbeddedFile> files, std::string_view uri_path,
                          const std::string& csp) {
  AssetResponse r;
  r.headers = {{"Content-Security-Policy", csp},
               {"X-Content-Type-Options", "nosniff"},
               {"Cache-Control", "no-cache"}};
  std::string key = asset_key(uri_path);
  const EmbeddedFile* f = find_embedded(files, key);
  // A key missing from the table gives 404; a file that is present but will not inflate gives 500.
  // Both answers carry the key in a plain-text body.
  std::optional<std::string> body = f ? decompress(*f) : std::nullopt;
  if (!body) {
    r.status = f ? 500 : 404;
    r.reason = f ? "Internal Server Error" : "Not Found";
    r.content_type = "text/plain; charset=utf-8";
    r.body = f ? "damaged page file " + key : "not found: " + key;
    return r;
  }
  r.reason = "OK";
  r.content_type = mime_type(key);
  r.body = std::move(*body);
  return r;
}

}  // namespace shell
}  // namespace vdm
