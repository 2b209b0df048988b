// Build step: compresses the page's files with Brotli into a C++ table that
// the shell serves from memory. Usage:
//   embed_assets WEB_DIR OUT.cpp OUT_ICON.png FILE...
// FILE are paths relative to WEB_DIR; each is stored under "/" + FILE. When
// the page has no assets/icon.png yet, a plain placeholder is generated so the
// window and the tray still have an icon. OUT_ICON.png gets the icon that was
// embedded (for installation).
#include <brotli/encode.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

void write_if_changed(const std::string& path, const std::string& bytes) {
  std::ifstream in(path, std::ios::binary);
  if (in) {
    std::ostringstream s;
    s << in.rdbuf();
    if (s.str() == bytes) return;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path);
}

std::string brotli(const std::string& plain) {
  std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(plain.size()) + 64);
  size_t n = out.size();
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC,
                             plain.size(), reinterpret_cast<const std::uint8_t*>(plain.data()), &n,
                             out.data()))
    throw std::runtime_error("brotli failed");
  return std::string(reinterpret_cast<const char*>(out.data()), n);
}

// A minimal PNG writer (stored deflate blocks) for the placeholder icon.
std::uint32_t crc32(const std::string& data) {
  static std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
    return t;
  }();
  std::uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : data) c = table[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

void put32(std::string& s, std::uint32_t v) {
  for (int i = 3; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

void chunk(std::string& png, const char* type, const std::string& data) {
  put32(png, static_cast<std::uint32_t>(data.size()));
  std::string body = std::string(type, 4) + data;
  png += body;
  put32(png, crc32(body));
}

std::string placeholder_icon() {
  const int n = 256;
  std::string raw;
  for (int y = 0; y < n; ++y) {
    raw.push_back(0);  // filter: none
    for (int x = 0; x < n; ++x) {
      // A rounded ember-coloured square on transparency.
      int dx = std::max({24 - x, x - (n - 25), 0}), dy = std::max({24 - y, y - (n - 25), 0});
      bool inside = dx * dx + dy * dy <= 24 * 24 && x >= 0 && y >= 0;
      bool mark = x > 88 && x < 168 && y > 72 && y < 184 && (x - 88) * 112 > (y - 72) * 40;
      unsigned char r = mark ? 0xE8 : 0xB5, g = mark ? 0xC0 : 0x3A, b = mark ? 0x70 : 0x1E;
      raw.push_back(static_cast<char>(r));
      raw.push_back(static_cast<char>(g));
      raw.push_back(static_cast<char>(b));
      raw.push_back(static_cast<char>(inside ? 0xFF : 0x00));
    }
  }
  std::string z = "\x78\x01";
  std::uint32_t a = 1, bsum = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    bsum = (bsum + a) % 65521;
  }
  for (size_t off = 0; off < raw.size(); off += 65535) {
    size_t len = std::min<size_t>(65535, raw.size() - off);
    z.push_back(off + len == raw.size() ? 1 : 0);
    z.push_back(static_cast<char>(len & 0xFF));
    z.push_back(static_cast<char>(len >> 8));
    z.push_back(static_cast<char>(~len & 0xFF));
    z.push_back(static_cast<char>((~len >> 8) & 0xFF));
    z.append(raw, off, len);
  }
  put32(z, (bsum << 16) | a);
  std::string png = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  put32(ihdr, n);
  put32(ihdr, n);
  ihdr += std::string("\x08\x06\x00\x00\x00", 5);
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

std::string c_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) try {
  if (argc < 4) {
    std::cerr << "usage: embed_assets WEB_DIR OUT.cpp OUT_ICON.png FILE...\n";
    return 2;
  }
  std::string web = argv[1];
  struct Entry {
    std::string key, plain;
  };
  std::vector<Entry> files;
  bool have_icon = false;
  for (int i = 4; i < argc; ++i) {
    std::string rel = argv[i];
    files.push_back({"/" + rel, read_file(web + "/" + rel)});
    if (rel == "assets/icon.png") have_icon = true;
  }
  if (!have_icon) files.push_back({"/assets/icon.png", placeholder_icon()});

  std::ostringstream o;
  o << "// Generated by embed_assets from the page folder. Do not edit.\n"
       "#include \"shell/assets.hpp\"\n\nnamespace vdm::shell {\nnamespace {\n";
  std::vector<size_t> stored;
  for (size_t i = 0; i < files.size(); ++i) {
    std::string z = brotli(files[i].plain);
    stored.push_back(z.size());
    o << "const unsigned char d" << i << "[] = {";
    for (size_t k = 0; k < z.size(); ++k) {
      if (k % 32 == 0) o << "\n";
      o << static_cast<unsigned>(static_cast<unsigned char>(z[k])) << ",";
    }
    o << "};\n";
  }
  o << "const EmbeddedFile kFiles[] = {\n";
  for (size_t i = 0; i < files.size(); ++i)
    o << "  {" << c_string(files[i].key) << ", d" << i << ", " << stored[i] << ", "
      << files[i].plain.size() << "},\n";
  o << "};\n}  // namespace\n\n"
       "std::span<const EmbeddedFile> embedded_files() { return kFiles; }\n\n"
       "}  // namespace vdm::shell\n";
  write_if_changed(argv[2], o.str());
  for (const auto& f : files)
    if (f.key == "/assets/icon.png") write_if_changed(argv[3], f.plain);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "embed_assets: " << e.what() << "\n";
  return 1;
}
