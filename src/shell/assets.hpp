// The page's files, compressed at build time and served from memory: the
// table, the decompression and the answer the page scheme gives for a path.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vdm {
inline namespace shell {

struct EmbeddedFile {
  const char* key;            // "/" + the file's path under the page folder
  const unsigned char* data;  // a Brotli stream
  std::size_t size;
  std::size_t plain_size;
};

// The generated table (embedded_assets.cpp, made by embed_assets).
std::span<const EmbeddedFile> embedded_files();

const EmbeddedFile* find_embedded(std::span<const EmbeddedFile> files, std::string_view key);

// The file's plain bytes; none when its stream is damaged.
std::optional<std::string> decompress(const EmbeddedFile& f);

// The table key a request path of the page scheme names: percent-decoded,
// "/" put in front when missing; "/" alone is the start page. Query and
// fragment are not part of the path.
std::string asset_key(std::string_view uri_path);

std::string mime_type(std::string_view key);

struct AssetResponse {
  int status = 200;
  std::string reason;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // besides Content-Type
};

// What the page scheme answers for a request path: the file with its type
// and the page security policy, or 404.
AssetResponse serve_asset(std::span<const EmbeddedFile> files, std::string_view uri_path,
                          const std::string& csp);

}  // namespace shell
}  // namespace vdm
