// Finalising a downloaded object: the fuzz bytes are the object, the first
// byte picks the manifest entry (plain or Brotli, the true hash of the
// content or another, the true size or one byte less, an older file at the
// target or none). Success comes only when the content hashes to the entry's
// hash and fits its size, and then the target holds exactly that content; a
// failure leaves the older file as it was and no temporary behind. Decoding
// never goes past the declared size, however far the stream would expand.
#include <brotli/decode.h>
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>

#include "check.hpp"
#include "store/finalize.hpp"
#include "store/sha256.hpp"

namespace fs = std::filesystem;

namespace {

// Content beyond this is not decoded by the reference; such a stream is
// given a declared size of this much, which finalisation must hold to.
constexpr std::size_t kReferenceCap = 256 << 10;

struct Scratch {
  fs::path root;
  Scratch() {
    std::string tmpl = (fs::temp_directory_path() / "vdm-fuzz-finalize-XXXXXX").string();
    if (!::mkdtemp(tmpl.data())) std::abort();
    root = tmpl;
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(root, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

void write_bytes(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::abort();
}

std::optional<std::string> read_bytes(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

std::string hex_of(std::string_view bytes) {
  vdm::Sha256 d;
  d.update(bytes.data(), bytes.size());
  return vdm::digest_to_hex(d.finish());
}

// The stream's content the way a decoder sees it: the bytes up to the end of
// the first complete stream (anything after it is ignored), or none when the
// stream is corrupt or cut short. `over` is set when it decodes to more than
// the cap.
std::optional<std::string> reference_decode(std::string_view in, bool& over) {
  over = false;
  BrotliDecoderState* dec = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!dec) std::abort();
  std::string out;
  std::size_t avail_in = in.size();
  auto next_in = reinterpret_cast<const std::uint8_t*>(in.data());
  std::uint8_t buf[1 << 16];
  std::optional<std::string> result;
  for (;;) {
    std::size_t avail_out = sizeof buf;
    std::uint8_t* next_out = buf;
    BrotliDecoderResult r =
        BrotliDecoderDecompressStream(dec, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    out.append(reinterpret_cast<char*>(buf), sizeof buf - avail_out);
    if (out.size() > kReferenceCap) {
      over = true;
      break;
    }
    if (r == BROTLI_DECODER_RESULT_SUCCESS) {
      result = std::move(out);
      break;
    }
    if (r != BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) break;  // error, or the input ended early
  }
  BrotliDecoderDestroyInstance(dec);
  return result;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const unsigned mode = data[0];
  const std::string_view object(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool brotli = mode & 1;
  const unsigned hash_choice = (mode >> 1) & 3;  // 0, 3: true hash; 1: another; 2: upper-case
  const bool short_size = mode & 8;
  const bool older_file = mode & 16;

  const fs::path install = scratch().root / "game";
  const fs::path partial = scratch().root / "parts" / "object";
  const fs::path target = install / "data" / "file.bin";
  const fs::path temporary = vdm::temporary_path_for(target);

  bool over = false;
  std::optional<std::string> content =
      brotli ? reference_decode(object, over) : std::optional<std::string>(std::string(object));

  vdm::FileEntry entry;
  entry.p = "data/file.bin";
  if (brotli) entry.z = "br";
  std::string true_hex = content ? hex_of(*content) : hex_of(object);
  entry.s = over ? kReferenceCap : content ? content->size() : object.size();
  if (short_size && entry.s > 0) entry.s -= 1;
  entry.c = object.size();
  entry.h = true_hex;
  if (hash_choice == 1) entry.h = hex_of("something else");
  if (hash_choice == 2)
    for (char& c : entry.h) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const bool fits = !brotli || (content && content->size() <= entry.s);
  const bool hash_matches = entry.h == true_hex && content.has_value();
  const bool expect_success = content && fits && hash_matches && !over;

  write_bytes(partial, object);
  const std::string previous = "older file " + std::to_string(mode);
  std::error_code ec;
  fs::remove(target, ec);
  if (older_file) write_bytes(target, previous);

  auto root = vdm::Beneath::open(install, {.create = true});
  auto parts = vdm::Beneath::open(partial.parent_path(), {.create = true});
  FUZZ_CHECK(root && parts, "folders not opened");
  vdm::FolderSet folders(std::make_shared<const vdm::Beneath>(std::move(*root)));
  auto r = vdm::finalize_download(folders, entry, *parts, partial.filename().string(),
                                  std::chrono::milliseconds(1));
  const std::string note =
      std::string(brotli ? "brotli" : "plain") + " mode " + std::to_string(mode) +
      (r ? std::string(" succeeded")
         : " failed: " + std::string(wire_name(r.error().code)) + " " + r.error().message);

  FUZZ_CHECK(r.ok() == expect_success, note);
  FUZZ_CHECK(!fs::exists(temporary), "temporary left behind; " + note);
  auto now = read_bytes(target);
  if (r) {
    FUZZ_CHECK(now && *now == *content, "target is not the content; " + note);
  } else {
    FUZZ_CHECK(r.error().code == vdm::ErrorCode::hash, "unexpected failure kind; " + note);
    if (older_file)
      FUZZ_CHECK(now && *now == previous, "older file changed; " + note);
    else
      FUZZ_CHECK(!now, "a failed finalisation made the target; " + note);
  }
  // A verified plain object is the file and moves into place; anything else
  // leaves the object as it was.
  if (r && !brotli)
    FUZZ_CHECK(!fs::exists(partial), "verified plain object not moved; " + note);
  else
    FUZZ_CHECK(read_bytes(partial) == std::string(object), "partial object changed; " + note);

  fs::remove(target, ec);
  fs::remove(partial, ec);
  return 0;
}
