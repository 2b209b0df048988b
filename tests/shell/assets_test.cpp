/*
 * Tests the embedded page assets: asset_key turns a request path into a table key, serve_asset
 * finds the EmbeddedFile for that key, decompresses its brotli bytes and returns body, type and
 * the policy header, and the built table is checked for the files the page needs. A local brotli
 * helper builds small tables, so serving can be checked without the built ones.
 */
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/assets.hpp"

namespace vdm::shell {
namespace {

// Compresses at quality 5 into a buffer sized by the encoder's worst case plus slack; n goes in as
// that capacity and comes back as the bytes written, which the resize keeps.
std::string brotli(const std::string& plain) {
  std::string out(BrotliEncoderMaxCompressedSize(plain.size()) + 16, '\0');
  size_t n = out.size();
  BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, plain.size(),
                        reinterpret_cast<const uint8_t*>(plain.data()), &n,
                        reinterpret_cast<uint8_t*>(out.data()));
  out.resize(n);
  return out;
}

// The query and fragment are dropped, a leading slash is added and complete escapes are decoded;
// an escape short of two hex digits stays as written, and "" or "/" both mean the index.
TEST(PageAssets, RequestPathsMapToTableKeys) {
  struct Case {
    std::string path, key;
  } cases[] = {
      {"/index.html", "/index.html"},
      {"/", "/index.html"},
      {"", "/index.html"},
      {"styles.css", "/styles.css"},
      {"/content/content.json?t=1", "/content/content.json"},
      {"/app.js#x", "/app.js"},
      {"/assets/my%20icon.png", "/assets/my icon.png"},
      {"/a%2", "/a%2"},
      {"/a%zz", "/a%zz"},
      {"/../index.html", "/../index.html"},  // no normalising: matches nothing
  };
  for (const auto& c : cases) EXPECT_EQ(asset_key(c.path), c.key) << c.path;
}

TEST(PageAssets, ServesDecompressedFilesWithTheirTypeAndThePolicy) {
  std::string html = "<!doctype html><title>x</title>", js = "var a = 1;";
  std::string zh = brotli(html), zj = brotli(js);
  // Half of the compressed script cannot decompress to its stated size, so serving it must give
  // 500, not 404.
  std::string damaged = zj.substr(0, zj.size() / 2);
  const EmbeddedFile files[] = {
      {"/index.html", reinterpret_cast<const unsigned char*>(zh.data()), zh.size(), html.size()},
      {"/app.js", reinterpret_cast<const unsigned char*>(zj.data()), zj.size(), js.size()},
      {"/bad.js", reinterpret_cast<const unsigned char*>(damaged.data()), damaged.size(),
       js.size()},
  };
  const std::string csp = page_csp();

  // "/" reaches the index through asset_key, and the policy must be the first header.
  AssetResponse r = serve_asset(files, "/", csp);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, html);
  EXPECT_EQ(r.content_type, "text/html; charset=utf-8");
  ASSERT_FALSE(r.headers.empty());
  EXPECT_EQ(r.headers[0], (std::pair<std::string, std::string>{"Content-Security-Policy", csp}));

  r = serve_asset(files, "/app.js", csp);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, js);
  EXPECT_EQ(r.content_type, "text/javascript; charset=utf-8");

  // Lookup is exact and case-sensitive: a trailing slash or an unnormalised ".." finds nothing.
  for (auto missing : {"/nope.js", "/App.js", "/index.html/", "/../index.html"}) {
    r = serve_asset(files, missing, csp);
    EXPECT_EQ(r.status, 404) << missing;
    EXPECT_EQ(r.reason, "Not Found");
  }
  EXPECT_EQ(serve_asset(files, "/bad.js", csp).status, 500);
}

TEST(PageAssets, TypesByExtension) {
  EXPECT_EQ(mime_type("/styles.css"), "text/css; charset=utf-8");
  EXPECT_EQ(mime_type("/content/content.json"), "application/json");
  EXPECT_EQ(mime_type("/assets/bg.jpg"), "image/jpeg");
  EXPECT_EQ(mime_type("/assets/icon.png"), "image/png");
  EXPECT_EQ(mime_type("/x.svg"), "image/svg+xml");
  EXPECT_EQ(mime_type("/LICENSE"), "application/octet-stream");
}

TEST(PageAssets, TheBuiltTableHoldsThePageAndAnIcon) {
  auto files = embedded_files();
  for (auto key : {"/index.html", "/bridge.js", "/assets/icon.png"}) {
    const EmbeddedFile* f = find_embedded(files, key);
    ASSERT_NE(f, nullptr) << key;
    auto plain = decompress(*f);
    ASSERT_TRUE(plain.has_value()) << key;
    EXPECT_EQ(plain->size(), f->plain_size);
  }
  // The icon was shown to be present by the loop above, so dereferencing the lookup here holds.
  auto png = decompress(*find_embedded(files, "/assets/icon.png"));
  EXPECT_EQ(png->substr(0, 8), "\x89PNG\r\n\x1a\n");
  auto index = decompress(*find_embedded(files, "/index.html"));
  EXPECT_EQ(index->find("<script>"),
            std::string::npos);  // no inline script for the policy to refuse
  // Every key starts with a slash, the form asset_key always produces.
  for (const auto& f : files) EXPECT_EQ(f.key[0], '/') << f.key;
}

}  // namespace
}  // namespace vdm::shell
