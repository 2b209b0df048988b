// Turns a set of files into a game release as the CDN serves it: the version
// file, the manifest and the content-addressed objects (some Brotli-encoded).
// Shared by the publisher, the demo CDN and the tests' loopback CDN.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "formats/formats.hpp"

namespace vdm::tooling {

// One file of the release as it will sit in the install folder.
struct ReleaseFile {
  std::string path;     // relative path, "/" separated
  std::string bytes;    // the installed content
  bool brotli = false;  // store the object Brotli-compressed (z = "br")
  bool keep = false;    // written as "keep": true
};

struct ReleaseOptions {
  std::string version = "1.0.0";
  std::string exe{};  // relative path of the client executable
  std::vector<std::string> args{};
  // Files at least this big are stored Brotli-compressed as well as those
  // marked `brotli`; none when unset.
  std::optional<std::uint64_t> brotli_min_size{};
  int brotli_quality = 9;
  // Name of the manifest relative to the game files base; empty gives
  // "manifests/<version>.json".
  std::string manifest_name{};
};

struct Release {
  std::string version;
  std::string exe;
  std::vector<std::string> args;
  std::vector<FileEntry> files;                 // in the manifest's order
  std::string manifest_name;                    // e.g. "manifests/1.0.0.json"
  std::string manifest_text;                    // the manifest document
  std::string latest_text;                      // {"manifest":"<manifest_name>"}
  std::map<std::string, std::string> objects;   // object name (h or h.br) -> stored bytes
  std::map<std::string, std::string> contents;  // relative path -> installed content
};

// Builds the release. Compression failures are the only error.
Result<Release, std::string> build_release(const std::vector<ReleaseFile>& files,
                                           const ReleaseOptions& options);

// Every regular file under `folder` (symlinks are not followed), paths
// relative to it with "/" separators, in sorted order.
Result<std::vector<ReleaseFile>, std::string> read_release_folder(
    const std::filesystem::path& folder);

// Writes the release as a CDN tree: <root>/client/latest.json,
// <root>/client/<manifest_name>, <root>/client/objects/xx/<object>.
Status<std::string> write_cdn_tree(const Release& release, const std::filesystem::path& root,
                                   std::string_view client_dir = "client");

// "objects/<first two of name>/<name>", relative to the game files base.
std::string object_path(std::string_view object_name);

// Helpers the builder uses, exposed for tests and tools.
std::string sha256_hex(std::string_view bytes);
Result<std::string, std::string> brotli_compress(std::string_view bytes, int quality = 9);
std::string manifest_json(const Release& release);

}  // namespace vdm::tooling
