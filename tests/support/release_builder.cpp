/*
 * Builds a release in memory from path and content pairs: each file is hashed with SHA-256,
 * optionally Brotli-compressed, and stored as an object named by its hash, and the manifest and
 * the latest pointer are serialized as JSON. read_release_folder produces that input from a
 * directory, and write_cdn_tree writes a finished Release under a root folder with objects fanned
 * out by the first two characters of their names. build_release fills files in input order before
 * calling manifest_json on the result.
 */
#include "support/release_builder.hpp"

#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <system_error>

#include <nlohmann/json.hpp>

namespace vdm::tooling {

namespace fs = std::filesystem;

// EVP_Digest writes the 32 SHA-256 bytes into md and their count into len; each byte becomes two
// lowercase hex digits, high nibble first (byte 0x3f gives "3f"), so the result has 64 characters.
std::string sha256_hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

Result<std::string, std::string> brotli_compress(std::string_view bytes, int quality) {
  // BrotliEncoderMaxCompressedSize gives a bound on the output for any input of that size, or 0
  // when the size is too large to bound.
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()), '\0');
  if (out.empty()) out.resize(bytes.size() + 1024);  // size too large to bound: let the encoder say
  std::size_t out_len = out.size();
  // Quality is clamped to the encoder's range, 0 to 11, so 20 becomes 11 and -1 becomes 0.
  if (!BrotliEncoderCompress(std::clamp(quality, BROTLI_MIN_QUALITY, BROTLI_MAX_QUALITY),
                             BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &out_len,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    return fail(std::string("brotli compression failed"));
  // On success out_len holds the bytes actually written, and the buffer is trimmed to that.
  out.resize(out_len);
  return out;
}

std::string object_path(std::string_view object_name) {
  // For "ab12ef" this gives "objects/ab/ab12ef"; substr clamps, so a one-character name is used
  // whole as its folder.
  return "objects/" + std::string(object_name.substr(0, 2)) + "/" + std::string(object_name);
}

namespace {
// The store names an object by its hash, with ".br" when it is Brotli-encoded.
std::string object_name(const FileEntry& e) { return e.z == "br" ? e.h + ".br" : e.h; }
}  // namespace

std::string manifest_json(const Release& release) {
  nlohmann::ordered_json files = nlohmann::ordered_json::array();
  for (const FileEntry& f : release.files) {
    nlohmann::ordered_json e;
    e["p"] = f.p;
    e["s"] = f.s;
    e["h"] = f.h;
    // ordered_json keeps insertion order, so each entry's keys come out as p, s, h, z, c, keep,
    // and z and keep appear only when set.
    if (f.z) e["z"] = *f.z;
    e["c"] = f.c;
    if (f.keep) e["keep"] = true;
    files.push_back(std::move(e));
  }
  nlohmann::ordered_json doc;
  doc["version"] = release.version;
  doc["exe"] = release.exe;
  doc["args"] = release.args;
  doc["files"] = std::move(files);
  return doc.dump(1);
}

Result<Release, std::string> build_release(const std::vector<ReleaseFile>& files,
                                           const ReleaseOptions& options) {
  Release rel;
  rel.version = options.version;
  rel.exe = options.exe;
  rel.args = options.args;
  // An empty manifest name is derived from the version: version 2.1.0 gives
  // "manifests/2.1.0.json".
  rel.manifest_name = options.manifest_name.empty() ? "manifests/" + options.version + ".json"
                                                    : options.manifest_name;
  for (const ReleaseFile& in : files) {
    FileEntry e;
    e.p = in.path;
    e.s = in.bytes.size();
    e.h = sha256_hex(in.bytes);
    e.keep = in.keep;
    // A file is compressed when marked or when it reaches the size threshold: with a threshold of
    // 1024, an unmarked 1024-byte file is compressed and a 1023-byte one is not.
    bool compress =
        in.brotli || (options.brotli_min_size && in.bytes.size() >= *options.brotli_min_size);
    if (compress) {
      auto packed = brotli_compress(in.bytes, options.brotli_quality);
      if (!packed) return fail("brotli: " + in.path + ": " + packed.error());
      e.z = "br";
      e.c = packed->size();
      // object_name reads e.z, so z is set before the object is keyed; files with identical
      // content and encoding share one key and one stored object.
      rel.objects[object_name(e)] = std::move(*packed);
    } else {
      // Stored as is, the object size equals the installed size.
      e.c = e.s;
      rel.objects[object_name(e)] = in.bytes;
    }
    rel.contents[in.path] = in.bytes;
    rel.files.push_back(std::move(e));
  }
  rel.manifest_text = manifest_json(rel);
  rel.latest_text = nlohmann::json{{"manifest", rel.manifest_name}}.dump();
  return rel;
}

namespace {

Result<std::string, std::string> slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return fail("cannot open " + p.string());
  std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // bad() reports a failed read; reaching end of file is the normal way out of the loop above.
  if (f.bad()) return fail("cannot read " + p.string());
  return bytes;
}

Status<std::string> spill(const fs::path& p, std::string_view bytes) {
  std::error_code ec;
  // Parent folders are created first, so objects/xx folders appear as needed.
  fs::create_directories(p.parent_path(), ec);
  if (ec) return fail("cannot create " + p.parent_path().string() + ": " + ec.message());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffer, so a write error that only surfaces at flush is still caught by
  // the check below.
  f.close();
  if (!f) return fail("cannot write " + p.string());
  return Unit{};
}

}  // namespace

Result<std::vector<ReleaseFile>, std::string> read_release_folder(const fs::path& folder) {
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail("not a folder: " + folder.string());
  std::vector<fs::path> paths;
  for (auto it = fs::recursive_directory_iterator(folder, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file follows links, so a symlink to a file would pass without the second test.
    if (it->is_regular_file(ec) && !it->is_symlink(ec)) paths.push_back(it->path());
  }
  if (ec) return fail("cannot list " + folder.string() + ": " + ec.message());
  // Sorting makes the file order, and so the manifest, independent of the order the directory
  // listing gives.
  std::sort(paths.begin(), paths.end());
  std::vector<ReleaseFile> out;
  for (const fs::path& p : paths) {
    auto bytes = slurp(p);
    if (!bytes) return fail(bytes.error());
    // generic_string gives "/" separators on every platform.
    out.push_back({fs::relative(p, folder).generic_string(), std::move(*bytes)});
  }
  return out;
}

Status<std::string> write_cdn_tree(const Release& release, const fs::path& root,
                                   std::string_view client_dir) {
  const fs::path base = root / std::string(client_dir);
  const fs::path manifest = fs::path(release.manifest_name).lexically_normal();
  // Normalizing first collapses inner "..": "manifests/../../x.json" becomes "../x.json" and is
  // refused before anything is written.
  if (manifest.empty() || manifest.is_absolute() || *manifest.begin() == "..")
    return fail("manifest name leaves the tree: " + release.manifest_name);
  // Files are written in turn; the first failure returns and the files written before it stay on
  // disk.
  if (auto s = spill(base / "latest.json", release.latest_text); !s) return s;
  if (auto s = spill(base / release.manifest_name, release.manifest_text); !s) return s;
  for (const auto& [name, bytes] : release.objects)
    if (auto s = spill(base / object_path(name), bytes); !s) return s;
  return Unit{};
}

}  // namespace vdm::tooling
