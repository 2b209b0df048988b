/*
 * Tests the format layer. safe_join maps manifest paths under an install folder, and
 * check_distinct_paths refuses entries that collide. Strict JSON readers cover the latest pointer,
 * the manifest, the installed index and settings, and installed.json is saved and loaded through
 * an InstallTarget. The latest, manifest and index records read both an object form and a
 * positional array form, and their errors are strings naming the record, then the field, then the
 * fault. Final tests pin the tick-count-to-milliseconds conversion and the lowercase hex of a
 * digest. Tests share no state, and those that touch disk each use their own TempDir.
 */
#include "formats/formats.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <map>

#include "base/json.hpp"
#include "formats/record_events.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// The refused set covers an empty path, drive letters and any colon, roots written with either
// slash, any ".." component, a leading "." component, a doubled leading slash, and the launcher
// folder at the top level in any letter case.
TEST(SafeJoin, RefusesPathsThatLeaveTheFolder) {
  const char* refused[] = {
      "",
      "C:evil.dll",
      "C:\\Windows\\x",
      "a:b",
      "/etc/passwd",
      "\\Windows",
      "\\\\srv\\share\\f",
      "..",
      "a/../b",
      "a\\..\\b",
      "../x",
      "./a",
      ".\\a",
      ".",
      "a/..",
      "//x",
      ".vdmlauncher",
      ".vdmlauncher/installed.json",
      ".VDMLauncher\\parts\\x",
      "a//../.vdmlauncher",
  };
  // Each refusal must carry bad_manifest and a fixed prefix followed by the path exactly as the
  // manifest wrote it, not a resolved form.
  for (const char* p : refused) {
    auto r = safe_join("/base", p);
    ASSERT_FALSE(r) << p;
    EXPECT_EQ(r.error().code, ErrorCode::bad_manifest);
    EXPECT_EQ(r.error().message, std::string("caminho invalido no manifesto: ") + p);
  }
  // The embedded NUL is passed with an explicit length of 4, since a C string would end at it; the
  // path must be refused rather than read as "a".
  auto nul = safe_join("/base", std::string_view("a\0/b", 4));
  EXPECT_FALSE(nul);
}

// Accepted paths have backslashes turned into separators, empty and "." components dropped, and a
// trailing slash removed; names made only of dots, or holding dots and spaces, stay as written, as
// does the launcher folder name below the top level.
TEST(SafeJoin, AcceptsPlainNamesAndUsesSlashesBetweenThem) {
  struct Case {
    const char* rel;
    const char* expected;
  };
  const Case cases[] = {
      {"client.exe", "/base/client.exe"},
      {"bin/client.dll", "/base/bin/client.dll"},
      {"bin\\client.dll", "/base/bin/client.dll"},
      {"bin//client.dll", "/base/bin/client.dll"},
      {"bin/./client.dll", "/base/bin/client.dll"},
      {"bin/", "/base/bin"},
      {".hidden", "/base/.hidden"},
      {"data../x..y/ z .", "/base/data../x..y/ z ."},
      {"...", "/base/..."},
      {"data/.vdmlauncher/x", "/base/data/.vdmlauncher/x"},
      {".vdmlauncher2", "/base/.vdmlauncher2"},
  };
  for (const auto& c : cases) {
    auto r = safe_join("/base", c.rel);
    ASSERT_TRUE(r) << c.rel << ": " << r.error().message;
    EXPECT_EQ(r.value(), fs::path(c.expected)) << c.rel;
  }
  // A trailing slash on the base does not double the separator, and an empty base yields a
  // relative path.
  EXPECT_EQ(safe_join("/base/", "a").value(), fs::path("/base/a"));
  EXPECT_EQ(safe_join("", "a\\b").value(), fs::path("a/b"));
}

// On this file system a backslash is an ordinary name byte, so the test checks on disk that the
// joined path creates a folder "bin" holding client.dll, not one file whose name contains a
// backslash.
TEST(SafeJoin, BackslashPathLandsInASubfolder) {
  TempDir dir;
  auto p = safe_join(dir.path(), "bin\\client.dll");
  ASSERT_TRUE(p);
  fs::create_directories(p.value().parent_path());
  test::write_file(p.value(), "x");
  EXPECT_TRUE(fs::is_regular_file(dir / "bin" / "client.dll"));
  EXPECT_FALSE(fs::exists(dir / "bin\\client.dll"));
}

// Entries that land on one file must agree on it; otherwise no folder can
// match the release and every check would ask for it again.
TEST(SafeJoin, OneFileTwiceMustAgreeOnItsContent) {
  // b is the baseline; with copies it under another path spelling and lets a lambda change one
  // field, so each case differs from b only as its name says.
  const FileEntry b{.p = "data/b.bin", .s = 3, .h = std::string(64, 'a'), .c = 3};
  auto with = [&](std::string p, auto change) {
    FileEntry e = b;
    e.p = std::move(p);
    change(e);
    return e;
  };
  auto same = [](FileEntry&) {};
  struct Case {
    const char* name;
    FileEntry second;
    std::optional<std::string> refused;  // the message, none when accepted
  };
  const std::string msg = "caminho repetido no manifesto com conteudo diferente: data/b.bin e ";
  std::vector<Case> cases = {
      {"identical repeat", with("data/b.bin", same), std::nullopt},
      {"identical under another spelling", with("data\\b.bin", same), std::nullopt},
      {"another file", with("data/c.bin", [](FileEntry& e) { e.h[0] = 'b'; }), std::nullopt},
      {"other h", with("data/b.bin", [](FileEntry& e) { e.h[0] = 'b'; }), msg + "data/b.bin"},
      {"other h, backslash", with("data\\b.bin", [](FileEntry& e) { e.h[0] = 'b'; }),
       msg + "data\\b.bin"},
      {"other h, doubled slash", with("data//./b.bin/", [](FileEntry& e) { e.h[0] = 'b'; }),
       msg + "data//./b.bin/"},
      {"other s", with("data/b.bin", [](FileEntry& e) { e.s = 4; }), msg + "data/b.bin"},
      {"other z", with("data/b.bin", [](FileEntry& e) { e.z = "br"; }), msg + "data/b.bin"},
      {"other c", with("data/b.bin", [](FileEntry& e) { e.c = 2; }), msg + "data/b.bin"},
      {"letter case is another file", with("data/B.bin", [](FileEntry& e) { e.s = 4; }),
       std::nullopt},
      {"a path that does not resolve is left to safe_join", with("../b.bin", same), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The unrelated entry "x" sits between b and the second entry, so a collision must be found
    // even when the two entries are not adjacent.
    auto r = check_distinct_paths({b, FileEntry{.p = "x", .h = "1"}, c.second});
    // A refusal names b's path and then the second path in its own spelling, e.g. "data/b.bin e
    // data//./b.bin/"; letter case makes a distinct file, and a path that does not resolve is
    // accepted here.
    ASSERT_EQ(!r, c.refused.has_value());
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::bad_manifest);
      EXPECT_EQ(r.error().message, *c.refused);
    }
  }
}

// A path that is a file in one entry and a folder in another can never be
// installed: the file's place would have to be a folder too.
TEST(SafeJoin, AFileCannotAlsoBeAFolder) {
  // Every entry has the same size and digest, so only a file-versus-folder conflict can fail the
  // check.
  auto entry = [](std::string p) {
    return FileEntry{.p = std::move(p), .s = 1, .h = std::string(64, 'a'), .c = 1};
  };
  struct Case {
    std::vector<std::string> paths;
    std::optional<std::string> refused;  // the two entries named, none when accepted
  };
  const std::string msg = "caminho do manifesto e arquivo e pasta: ";
  // The message lists the file before its descendant whatever the manifest order, as the second
  // case shows. A descendant two levels down also conflicts, and an exact repeat of a path does
  // not.
  const std::vector<Case> cases = {
      {{"data/b.bin", "data/b.bin/inner"}, msg + "data/b.bin e data/b.bin/inner"},
      {{"data/b.bin/inner", "x", "data/b.bin"}, msg + "data/b.bin e data/b.bin/inner"},
      {{"data", "data/x/y"}, msg + "data e data/x/y"},
      {{"data\\b.bin", "data//b.bin\\inner"}, msg + "data\\b.bin e data//b.bin\\inner"},
      // Names that sort between a path and its folder's contents in plain
      // byte order ("a-x", "a.x" and " " before "a/...").
      {{"a", "a-x", "a.x", "a x", "a/b"}, msg + "a e a/b"},
      {{"a/b", "a/b-c", "a/b.c/d", "a/b/c"}, msg + "a/b e a/b/c"},
      {{"a", "a-x", "a.x", "ab", "b/a"}, std::nullopt},
      {{"a/b", "a/bc", "a/b.c", "a/b-c/d", "a/c/b"}, std::nullopt},
      {{"a/b", "a/b", "a/c"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front() + " ... " + c.paths.back());
    std::vector<FileEntry> files;
    for (const auto& p : c.paths) files.push_back(entry(p));
    auto r = check_distinct_paths(files);
    ASSERT_EQ(!r, c.refused.has_value());
    if (!r) {
      EXPECT_EQ(r.error().code, ErrorCode::bad_manifest);
      EXPECT_EQ(r.error().message, *c.refused);
    }
  }
}

// parse_latest reads the manifest path from an object, ignoring unknown keys, or from a
// one-element array; an empty object fails with an error naming struct Latest.
TEST(Records, LatestAndManifest) {
  auto l = parse_latest(R"({"manifest":"manifests/1.2.json","x":1})");
  ASSERT_TRUE(l) << l.error();
  EXPECT_EQ(l->manifest, "manifests/1.2.json");
  EXPECT_EQ(parse_latest(R"(["m.json"])")->manifest, "m.json");
  EXPECT_NE(parse_latest("{}").error().find("struct Latest"), std::string::npos);

  // The entries show the object form, the positional array form in the order p, s, h, z, c, keep
  // with null for no compression, and keep defaulting to false when absent.
  auto m = parse_manifest(R"({"version":"1.2","exe":"bin/c.exe","files":[
      {"p":"bin/c.exe","s":10,"h":"ab","c":4,"z":"br"},
      ["data/a.bin",3,"cd",null,3,true],
      {"p":"x","s":0,"h":"ef","c":0,"z":"BR","keep":false}]})");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->version, "1.2");
  EXPECT_EQ(m->exe, "bin/c.exe");
  EXPECT_TRUE(m->args.empty());
  ASSERT_EQ(m->files.size(), 3u);
  EXPECT_EQ(m->files[0], (FileEntry{"bin/c.exe", 10, "ab", "br", 4, false}));
  EXPECT_EQ(m->files[1], (FileEntry{"data/a.bin", 3, "cd", std::nullopt, 3, true}));
  // remote_file_path appends ".br" only when z is exactly "br"; otherwise the remote name is the
  // bare digest.
  EXPECT_EQ(remote_file_path(m->files[0]), "ab.br");
  EXPECT_EQ(remote_file_path(m->files[1]), "cd");
  EXPECT_EQ(remote_file_path(m->files[2]), "ef");  // "BR" is not Brotli

  // The positional manifest order is version, exe, args, files; in the object form args stays
  // empty when absent.
  auto args = parse_manifest(R"(["1","e",["-a","b c"],[]])");
  ASSERT_TRUE(args) << args.error();
  EXPECT_EQ(args->args, (std::vector<std::string>{"-a", "b c"}));
}

// A key given twice fails in a record's own object only: inside a value the
// record does not know, anything well-formed is skipped.
TEST(Records, RepeatsFailOnlyInTheRecordsOwnObject) {
  // unknown repeats "k" at its own level and "r" inside a nested array, yet it is placed under
  // keys the record does not know, both at the manifest level and inside a file entry, so every
  // repeat in it is skipped.
  const std::string entry = R"({"p":"a","s":1,"h":"x","c":1)";
  const char* unknown = R"({"k":[{"r":1,"r":2}],"k":0})";
  auto m = parse_manifest(R"({"version":"1","exe":"e","x":)" + std::string(unknown) +
                          R"(,"files":[)" + entry + R"(,"y":)" + unknown + "}]}");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(m->files.size(), 1u);
  EXPECT_TRUE(parse_latest(R"({"manifest":"m","x":)" + std::string(unknown) + "}"));

  // Refused: a repeated unknown key at the manifest's own level or an entry's own level, a repeat
  // of a known field, and malformed JSON inside an unknown value, which is still checked for
  // syntax.
  const std::string refused[] = {
      R"({"version":"1","exe":"e","x":0,"x":0,"files":[]})",
      R"({"version":"1","exe":"e","files":[)" + entry + R"(,"u":0,"u":0}]})",
      R"({"version":"1","exe":"e","files":[)" + entry + R"(,"c":1}]})",
      R"({"version":"1","exe":"e","x":{"k":tru},"files":[]})",  // still has to be JSON
  };
  for (const auto& text : refused) EXPECT_FALSE(parse_manifest(text)) << text;
  EXPECT_FALSE(parse_latest(R"({"manifest":"m","x":0,"x":0})"));
}

// The record readers take strings decoded from their escapes, keys by their
// decoded text, and integers up to the last one 64 bits hold.
TEST(Records, EscapesKeysAndIntegerLimitsReadExactly) {
  // entry builds a one-file manifest from raw path text, raw size text and extra fields appended
  // after c.
  auto entry = [](std::string_view p, std::string_view s, std::string_view rest = "") {
    return R"({"version":"1","exe":"e","files":[{"p":")" + std::string(p) + R"(","s":)" +
           std::string(s) + R"(,"h":"x","c":1)" + std::string(rest) + "}]}";
  };
  struct Case {
    std::string text;
    std::optional<FileEntry> read;  // nullopt: refused
  };
  const Case cases[] = {
      {entry(R"(d\/a\u00e9\\b\"q)", "1"), FileEntry{"d/a\xc3\xa9\\b\"q", 1, "x", {}, 1}},
      {entry("a", "18446744073709551615"), FileEntry{"a", 18446744073709551615ull, "x", {}, 1}},
      {entry("a", "9999999999999999999"), FileEntry{"a", 9999999999999999999ull, "x", {}, 1}},
      {entry("a", "18446744073709551616"), std::nullopt},
      {entry("a", "1e0"), std::nullopt},
      // Keys that share a first byte or a length with a field are unknown.
      {entry("a", "0", R"(,"kee":1,"keeps":1,"pp":1,"k":1)"), FileEntry{"a", 0, "x", {}, 1}},
      {entry("a", "0", R"(,"\u006beep":true)"), FileEntry{"a", 0, "x", {}, 1, true}},
      // Two spellings of one unknown key are one key; so are a field's.
      {entry("a", "0", R"(,"xA":1,"x\u0041":1)"), std::nullopt},
      {entry("a", "0", R"(,"\u0063":1)"), std::nullopt},
      {entry(R"(a\ud800)", "0"), std::nullopt},
      {entry("a", "0", R"(,"\udc00":1)"), std::nullopt},
      {entry(std::string(40, 'a') + "\x1f" + std::string(40, 'a'), "0"), std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = parse_manifest(c.text);
    ASSERT_EQ(bool(m), c.read.has_value()) << c.text;
    if (m) {
      EXPECT_EQ(m->files.at(0), *c.read) << c.text;
    }
  }
  // The index decodes escapes in its path keys too, so "a\/b" is stored as "a/b", and a lone low
  // surrogate in a key fails the whole read.
  auto idx = parse_installed(R"({"files":{"a\/b":{"s":18446744073709551615,"m":0,"h":"\u0041"}}})");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(idx->files.at("a/b"), (IdxEntry{18446744073709551615ull, 0.0, "A"}));
  EXPECT_FALSE(parse_installed(R"({"files":{"a\udc00":{"s":1,"m":0,"h":"x"}}})"));
  // Times read to the double nearest their text, however many digits.
  for (const char* m : {"1797448742894.417", "0.1", "9007199254740992", "9007199254740993",
                        "1234567890.1234567890123", "0.0000000000000000000001", "-0", "-2.5",
                        "1e3", "123456789012345678.9", "514177763.17066907"}) {
    // Each time must equal strtod's result on the same text, including 9007199254740993, which has
    // no exact double, long fractional tails, and "-0", whose sign bit must survive.
    auto t = parse_installed(R"({"files":{"a":{"s":1,"m":)" + std::string(m) + R"(,"h":"x"}}})");
    ASSERT_TRUE(t) << m;
    const double read = t->files.at("a").m;
    EXPECT_EQ(read, std::strtod(m, nullptr)) << m;
    EXPECT_EQ(std::signbit(read), m[0] == '-') << m;
  }
}

// Every reader refuses any byte after the value that is not white space, a
// NUL included, and nesting past the documents' limit.
TEST(Records, OneValueAndNothingAfterIt) {
  using namespace std::string_literals;
  // Baseline documents for each reader, each valid alone; trailing white space is accepted, as the
  // first assertion shows.
  const std::string manifest = R"({"version":"1","exe":"e","files":[]})";
  const std::string latest = R"({"manifest":"m"})";
  const std::string index = R"({"version":"1","files":{}})";
  const std::string settings = R"({"onPlay":"keep"})";
  ASSERT_TRUE(parse_manifest(manifest + " \r\n\t"));
  // The s suffix keeps each NUL inside the string; a reader that stopped at a NUL would accept
  // every one of these tails.
  const std::string tails[] = {"\0"s, "\0 garbage"s, " \0"s, "\0{}"s};
  for (const auto& tail : tails) {
    SCOPED_TRACE(testing::PrintToString(tail));
    EXPECT_FALSE(parse_manifest(manifest + tail));
    EXPECT_FALSE(parse_latest(latest + tail));
    EXPECT_FALSE(parse_installed(index + tail));
    EXPECT_FALSE(parse_settings(std::string_view(settings + tail)));
    EXPECT_FALSE(parse_strict("{}" + tail, any_repeat));
  }
  // A hundred thousand nested arrays must fail rather than exhaust the stack, while 127 arrays
  // inside the outer object, 128 levels in all, must still read.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  EXPECT_FALSE(parse_manifest(R"({"version":"1","exe":"e","x":)" + deep + R"(,"files":[]})"));
  EXPECT_FALSE(parse_installed(R"({"x":)" + deep + "}"));
  const std::string at_limit = std::string(127, '[') + std::string(127, ']');
  EXPECT_TRUE(parse_installed(R"({"x":)" + at_limit + "}"));
}

// Each refused manifest must yield an error containing the fragment; a repeated key whose first
// value is bad reports that value, not the repeat. A negative or fractional size, a seventh array
// element, a byte-order mark and a broken UTF-8 sequence each get their own message.
TEST(Records, ReadFailuresNameTheRecord) {
  struct Case {
    const char* text;
    const char* names;
  };
  const Case cases[] = {
      {R"({"version":"1","exe":"e"})", "struct Manifest: missing field `files`"},
      {R"({"version":"1","exe":"e","files":[{"p":"a","s":1,"h":"x"}]})",
       "struct FileEntry: missing field `c`"},
      {R"({"version":"1","exe":"e","files":[{"p":"a","s":-1,"h":"x","c":1}]})", "struct FileEntry"},
      {R"({"version":"1","exe":"e","files":[{"p":"a","s":4.0,"h":"x","c":1}]})",
       "struct FileEntry"},
      {R"({"version":"1","exe":"e","files":[["a",1,"h",null,1,false,7]]})",
       "struct FileEntry: invalid length"},
      {R"({"version":"1","exe":"e","files":[{"p":"a","p":"b","s":1,"h":"x","c":1}]})",
       "duplicate key `p`"},
      // A key given twice whose first value cannot be read fails on that
      // value, by either reader, never as a document with nothing wrong.
      {R"({"version":1,"version":"1","exe":"e","files":[]})",
       "struct Manifest: field `version`: invalid type: integer `1`"},
      {R"({"version":"1","exe":"e","files":[{"p":"a","s":-1,"s":1,"h":"x","c":1}]})",
       "struct FileEntry: field `s`: invalid value: integer `-1`"},
      {R"({"version":"1","exe":"e","args":["a",2],"files":[]})", "struct Manifest: field `args`"},
      {R"(["1","e",[],[],"extra"])", "struct Manifest: invalid length 5"},
      {"{\"version\":\"1\",\"exe\":\"e\",\"files\":[]} {}", "end of input"},
      {"\xEF\xBB\xBF{\"version\":\"1\",\"exe\":\"e\",\"files\":[]}", "byte-order mark"},
      {"{\"version\":\"\xc3\",\"exe\":\"e\",\"files\":[]}", "UTF-8"},
  };
  for (const auto& c : cases) {
    auto r = parse_manifest(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << " -> " << r.error();
  }
  // An empty file list reads; refusing it is the check's business.
  EXPECT_TRUE(parse_manifest(R"({"version":"1","exe":"","files":[]})"));
}

// Unknown keys such as "other" are ignored, entries may be objects or arrays in the order s, m, h,
// and an integer m reads as a double.
TEST(Records, InstalledIndexReading) {
  auto idx = parse_installed(
      R"({"version":"1","exe":"c.exe","args":["-x"],"other":{},"files":{"a":{"s":1,"m":2.5,"h":"x"},"b":[2,3,"y"]}})");
  ASSERT_TRUE(idx) << idx.error();
  EXPECT_EQ(idx->version, "1");
  EXPECT_EQ(idx->exe, "c.exe");
  EXPECT_EQ(idx->args, std::vector<std::string>{"-x"});
  EXPECT_EQ(idx->files.at("a"), (IdxEntry{1, 2.5, "x"}));
  EXPECT_EQ(idx->files.at("b"), (IdxEntry{2, 3.0, "y"}));
  // An empty object and an array of nulls both read as the default Installed.
  EXPECT_EQ(parse_installed("{}").value(), Installed{});
  EXPECT_EQ(parse_installed("[null,null]").value(), Installed{});

  // The same path twice: the later entry wins; a record key twice fails.
  auto twice =
      parse_installed(R"({"files":{"a":{"s":1,"m":0,"h":"x"},"a":{"s":2,"m":0,"h":"y"}}})");
  ASSERT_TRUE(twice) << twice.error();
  EXPECT_EQ(twice->files.at("a").h, "y");
  // In the array form files come fourth, and the later of two entries for one path wins there as
  // well.
  auto twice_in_array_form = parse_installed(R"([null,null,[],{"a":[1,0,"x"],"a":[2,0,"y"]}])");
  ASSERT_TRUE(twice_in_array_form) << twice_in_array_form.error();
  EXPECT_EQ(twice_in_array_form->files.at("a"), (IdxEntry{2, 0.0, "y"}));
  EXPECT_TRUE(parse_installed(
      R"({"junk":{"k":1,"k":2},"files":{"a":{"s":1,"m":0,"h":"x","u":[{"k":1,"k":1}]}}})"));
  // A repeated key inside an IdxEntry, or at the Installed level, fails even when both values
  // agree.
  EXPECT_FALSE(parse_installed(R"({"files":{"a":{"s":1,"s":1,"m":0,"h":"x"}}})"));
  EXPECT_FALSE(parse_installed(R"({"files":{"a":{"s":1,"m":0,"h":"x","u":1,"u":1}}})"));
  EXPECT_FALSE(parse_installed(R"({"version":"1","version":"2"})"));
  EXPECT_NE(parse_installed(R"({"files":{"a":{"s":1,"h":"x"}}})").error().find("struct IdxEntry"),
            std::string::npos);

  // A value the index cannot take fails it, even where a later value would
  // replace it; the message names that value, never "invalid JSON".
  struct Refusal {
    const char* text;
    const char* names;
  };
  // A repeated path whose first value is bad fails although the later value is good, and the
  // message walks from Installed through files down to the IdxEntry field.
  const Refusal refusals[] = {
      {R"({"files":{"a":{"s":"1","m":0,"h":"x"},"a":{"s":1,"m":0,"h":"x"}}})",
       "struct Installed: field `files`: struct IdxEntry: field `s`: invalid type: string"},
      {R"([null,null,[],{"a":[1,0],"a":[1,0,"x"]}])", "struct IdxEntry: missing field `h`"},
      {R"({"files":{"a":{"s":1,"m":0,"h":"x"},"a":{"s":1,"m":0,"h":2}}})",
       "struct IdxEntry: field `h`: invalid type: integer `2`"},
      {R"({"files":{"a":{"s":1,"m":0,"h":1,"h":"x"}}})",
       "struct IdxEntry: field `h`: invalid type: integer `1`"},
      {R"({"version":1,"version":"1"})", "struct Installed: field `version`: invalid type"},
  };
  for (const auto& c : refusals) {
    auto r = parse_installed(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.names), std::string::npos) << c.text << " -> " << r.error();
  }
  // Under another key, even an empty one, a path given twice is no entry.
  EXPECT_TRUE(read_installed_tree(R"({"":{"a":{"s":"x"},"a":{"s":2,"m":2,"h":"y"}}})"));
  // Twenty digits read as their value, not wrapped past 64 bits.
  auto big = parse_installed(R"({"files":{"a":{"s":1,"m":18446744073709551616,"h":"x"}}})");
  ASSERT_TRUE(big) << big.error();
  // The value is 2 to the 64th power, which a double holds exactly, so equality is checked with no
  // tolerance.
  EXPECT_EQ(big->files.at("a").m, 18446744073709551616.0);
}

// The game folder is placed under the temp dir, so each test's launcher folder and index stay
// inside its own TempDir.
InstallTarget target_in(const TempDir& dir) { return InstallTarget{(dir / "game").string(), 4}; }

TEST(InstalledIndex, BrokenFilesLoadAsTheEmptyRecord) {
  // Cases: trailing junk, files of the wrong type, a byte-order mark, two values, an empty file, a
  // repeated key and invalid UTF-8; each must load as no record at all.
  const char* cases[] = {
      "[]x",
      "{\"files\":3}",
      "\xEF\xBB\xBF{}",
      "{} {}",
      "",
      "{\"version\":\"1\",\"version\":\"1\"}",
      "\xff",
  };
  TempDir dir;
  InstallTarget t = target_in(dir);
  for (const char* text : cases) {
    test::write_file(launcher_folder(t) / "installed.json", text);
    EXPECT_EQ(load_installed(t), Installed{}) << text;
    // Loading a broken index must leave its bytes untouched on disk.
    EXPECT_EQ(test::read_file(launcher_folder(t) / "installed.json"), text);
  }
  // "[]" also loads as the default, while unknown keys beside a valid version keep that version.
  test::write_file(launcher_folder(t) / "installed.json", "[]");
  EXPECT_EQ(load_installed(t), Installed{});
  test::write_file(launcher_folder(t) / "installed.json", R"({"version":"2","junk":[1,2]})");
  EXPECT_EQ(load_installed(t).version, "2");
}

TEST(InstalledIndex, SaveWritesCompactBytesAndReadsBack) {
  TempDir dir;
  InstallTarget t = target_in(dir);
  // Before any save no launcher folder exists and loading yields the default record.
  EXPECT_FALSE(has_launcher_folder(t));
  EXPECT_EQ(load_installed(t), Installed{});

  Installed small;
  small.version = "1.0";
  small.args = {"-a \"q\""};
  small.files["bin\\c.exe"] = IdxEntry{10, 1700000000000.0, "ab"};
  small.files["a.txt"] = IdxEntry{0, 1700000000123.4567, "cd"};
  save_installed(t, small);
  EXPECT_TRUE(has_launcher_folder(t));
  // The saved text is compact, writes an unset exe as null, sorts files by key, escapes quotes and
  // backslashes, and keeps ".0" on whole times; 1700000000123.4567 is written as
  // 1700000000123.4568.
  EXPECT_EQ(test::read_file(launcher_folder(t) / "installed.json"),
            R"({"version":"1.0","exe":null,"args":["-a \"q\""],"files":{)"
            R"("a.txt":{"s":0,"m":1700000000123.4568,"h":"cd"},)"
            R"("bin\\c.exe":{"s":10,"m":1700000000000.0,"h":"ab"}}})");
  // The save writes installed.json.tmp first, and that file must be gone after a successful save.
  EXPECT_FALSE(fs::exists(launcher_folder(t) / "installed.json.tmp"));
  Installed resolved = small;  // keys read back resolved
  // The key "bin\\c.exe" loads as "bin/c.exe", so the expected record moves the entry under that
  // key.
  resolved.files["bin/c.exe"] = resolved.files.extract("bin\\c.exe").mapped();
  EXPECT_EQ(load_installed(t), resolved);  // shortest form reads back to the same double

  Installed big;
  big.exe = "c.exe";
  // Two thousand entries with 64-character digests push the text past three 64 KiB pieces, so the
  // save must reach the file in several writes.
  for (int i = 0; i < 2000; ++i)
    big.files["f/" + std::to_string(i)] =
        IdxEntry{std::uint64_t(i) * 977, 1.7e12 + i / 7.0, std::string(64, 'a')};
  save_installed(t, big);
  EXPECT_EQ(load_installed(t), big);
  // Written in pieces, the file holds the very bytes of the whole text.
  const std::string whole = installed_to_text(big);
  ASSERT_GT(whole.size(), 3u * 64 * 1024);
  EXPECT_EQ(test::read_file(launcher_folder(t) / "installed.json"), whole);
  std::string piece;
  std::vector<std::size_t> handed;
  // write_installed hands the callback pieces of at least 64 KiB and under 65 KiB and stops at the
  // first false, so one piece is seen here.
  write_installed(big, piece, [&](std::string_view p) {
    handed.push_back(p.size());
    return false;  // a failed write: nothing more comes
  });
  ASSERT_EQ(handed.size(), 1u);
  EXPECT_GE(handed[0], 64u * 1024);
  EXPECT_LT(handed[0], 65u * 1024);
  EXPECT_EQ(installed_to_text(Installed{}), R"({"version":null,"exe":null,"args":[],"files":{}})");
}

// One spelling per file: keys load in the form every file operation uses.
TEST(InstalledIndex, KeysLoadResolved) {
  TempDir dir;
  InstallTarget t = target_in(dir);
  // After resolution "a\\b" and "a/b" name one path and the entry written as "a/b" is kept;
  // "x//y/./z/" collapses to "x/y/z", and "../out" is kept as a key rather than dropped.
  test::write_file(launcher_folder(t) / "installed.json",
                   R"({"files":{"data\\big.bin":{"s":1,"m":0,"h":"old"},)"
                   R"("x//y/./z/":{"s":2,"m":0,"h":"b"},)"
                   R"("a\\b":{"s":3,"m":0,"h":"second"},"a/b":{"s":3,"m":0,"h":"first"},)"
                   R"("../out":{"s":4,"m":0,"h":"c"},"plain":{"s":5,"m":0,"h":"d"}}})");
  auto idx = load_installed(t);
  std::map<std::string, std::string> keys;
  for (const auto& [k, e] : idx.files) keys[k] = e.h;
  EXPECT_EQ(keys, (std::map<std::string, std::string>{{"data/big.bin", "old"},
                                                      {"x/y/z", "b"},
                                                      {"a/b", "first"},
                                                      {"../out", "c"},
                                                      {"plain", "d"}}));
}

TEST(InstalledIndex, FailedSaveKeepsThePreviousIndex) {
  TempDir dir;
  InstallTarget t = target_in(dir);
  Installed first;
  first.version = "1";
  save_installed(t, first);
  // The temporary name is taken by a folder, so the write fails.
  fs::create_directories(launcher_folder(t) / "installed.json.tmp" / "x");
  Installed second;
  second.version = "2";
  // With the temporary name taken by a folder this save fails without reporting it, so the
  // version-1 index must remain.
  save_installed(t, second);
  EXPECT_EQ(load_installed(t).version, "1");

  TempDir other;
  test::write_file(other / "file", "x");
  // The target path is an existing regular file, so no launcher folder can be made; the save must
  // leave that file's content as it was.
  save_installed(InstallTarget{(other / "file").string(), 1},
                 second);  // no folder possible: ignored
  EXPECT_EQ(test::read_file(other / "file"), "x");
}

// One millisecond is 10000 ticks: 116444736000000000 ticks give 0 ms and 10000 more give 1 ms.
// Counts before that point, 0 included, clamp to 0, and one tick past it gives 0.0001 ms.
TEST(FileTime, MillisecondsSince1970) {
  EXPECT_EQ(file_time_ms(116444736000000000ull), 0.0);
  EXPECT_EQ(file_time_ms(116444736000010000ull), 1.0);
  EXPECT_EQ(file_time_ms(0), 0.0);
  EXPECT_EQ(file_time_ms(116444735999999999ull), 0.0);
  EXPECT_DOUBLE_EQ(file_time_ms(116444736000000001ull), 0.0001);
  // 17000000000000000 ticks are 1700000000000 ms, and 12345 more ticks add 1.2345 ms.
  EXPECT_DOUBLE_EQ(file_time_ms(116444736000000000ull + 17000000000000000ull + 12345ull),
                   1700000000001.2345);

  TempDir dir;
  test::write_file(dir / "f", "x");
  // UTIME_OMIT leaves the access time alone; only the modification time is set, to 1700000000 s
  // plus 123456789 ns.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1700000000, 123456789}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "f").c_str(), times, 0), 0);
  // As the check reads a file's time: from its stat record.
  struct stat st {};
  ASSERT_EQ(::stat((dir / "f").c_str(), &st), 0);
  // file_time_from_unix adds 11644473600 s, scales by ten million ticks per second and adds
  // nanoseconds over 100, so 123456789 ns give 1234567 ticks and the last 89 ns are dropped.
  std::uint64_t ft = file_time_from_unix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  EXPECT_EQ(ft, (1700000000ull + 11644473600ull) * 10000000ull + 1234567ull);
  EXPECT_DOUBLE_EQ(file_time_ms(ft), 1700000000123.4567);
}

TEST(Digest, LowercaseHexInByteOrder) {
  std::array<unsigned char, 32> d{};
  // Byte i is i*8+7, so the first bytes are 7, 15, 23 and 31 ("070f171f") and the last 231, 239,
  // 247 and 255 ("e7eff7ff"), two lowercase digits per byte in order.
  for (int i = 0; i < 32; ++i) d[i] = static_cast<unsigned char>(i * 8 + 7);
  std::string hex = digest_to_hex(d);
  ASSERT_EQ(hex.size(), 64u);
  EXPECT_EQ(hex.substr(0, 8), "070f171f");
  EXPECT_EQ(hex.substr(56), "e7eff7ff");
  unsigned char edge[] = {0x00, 0xff, 0xa0};
  // The pointer-and-length form keeps the leading zero of a zero byte and writes 0xff and 0xa0 in
  // lowercase.
  EXPECT_EQ(digest_to_hex(edge, 3), "00ffa0");
}

}  // namespace
}  // namespace vdm
