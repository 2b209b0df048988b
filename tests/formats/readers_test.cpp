// Every reader of outside input, by the document shapes it reads: what a
// reader keeps of a key or a string must be its own, whichever way the parser
// read the text, and an unknown key is skipped whatever well-formed value it
// holds.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "base/json.hpp"
#include "formats/feed_servers.hpp"
#include "formats/formats.hpp"
#include "formats/page_message.hpp"
#include "formats/release.hpp"
#include "formats/settings.hpp"

namespace vdm {
namespace {

// Reads one document; empty when it is accepted, else the refusal.
using ReadDoc = std::string (*)(std::string_view);

template <class T>
std::string refusal(const Result<T, std::string>& r) {
  return r ? std::string() : r.error();
}

std::string read_manifest(std::string_view t) { return refusal(parse_manifest(t)); }
std::string read_index(std::string_view t) { return refusal(parse_installed(t)); }
std::string read_latest(std::string_view t) { return refusal(parse_latest(t)); }
std::string read_settings(std::string_view t) { return refusal(parse_settings(t)); }
std::string read_release(std::string_view t) {
  auto doc = parse_strict(t);
  if (!doc) return doc.error();
  return refusal(read_launcher_release(doc.value()));
}
// The feed's worlds as world status reads them: the world's name is given back
// as the refusal, so a caller sees which of two values was kept.
std::string read_feed_name(std::string_view t) {
  auto doc = parse_strict(t, any_repeat);
  if (!doc) return doc.error();
  auto servers = read_feed_servers(doc.value(), "https://builtin.invalid/");
  if (servers.worlds.size() != 1) return "no world";
  const auto& name = servers.worlds[0].name;
  return name.is_string() && name == "kept" ? std::string() : "name " + name.dump();
}
// A page message's arguments, the same way.
std::string read_message_name(std::string_view t) {
  auto msg = decode_page_message(t);
  if (!msg) return msg.error();
  auto it = msg->args.find("name");
  return it != msg->args.end() && *it == "kept" ? std::string() : "args " + msg->args.dump();
}

// Where a document shape takes the keys under test: `head` + keys + `tail`.
struct Shape {
  const char* what;
  ReadDoc read;
  std::string head;
  std::string tail;
  const char* repeated_key;  // the key the repeat cases give twice
  bool repeat_refused;       // whether that repeat fails the document
};

const Shape kShapes[] = {
    {"manifest", read_manifest, R"({"version":"1","exe":"e",)", R"(,"files":[]})", nullptr, true},
    {"manifest entry", read_manifest,
     R"({"version":"1","exe":"e","files":[{"p":"a","s":1,"h":"x","c":1,)", "}]}", nullptr, true},
    {"index", read_index, R"({"version":"1",)", "}", nullptr, true},
    {"index entry", read_index, R"({"files":{"a":{"s":1,"m":0,"h":"x",)", "}}}", nullptr, true},
    {"version file", read_latest, R"({"manifest":"m",)", "}", nullptr, true},
    {"settings", read_settings, R"({"installDir":"/g",)", "}", "onPlay", true},
    {"launcher release", read_release,
     R"({"version":"1.0.0","url":"https://cdn.invalid/p.exe","signature":"s",)", "}", nullptr,
     true},
    {"feed world", read_feed_name, R"({"servers":{"worlds":[{"host":"h","port":7172,)", "}]}}",
     "name", false},
    {"page message", read_message_name, R"({"cmd":"init","args":{)", "}}", "name", false},
};

// Keys and strings past the parser's first 256 bytes of stack, so that the
// copying pass moves its stack between two keys; the two keys differ in
// length, so only the bytes of a kept key tell them apart.
const std::string kLongKey(300, 'k');
const std::string kOtherLongKey(301, 'q');
const std::string kLongText(700, 't');

// Two keys of one length, each read where the other was: the second may not
// pass for a repeat of the first. Then two long keys with a long string
// between them.
std::string distinct_keys(const Shape& s) {
  std::string keys = R"("x1":1,"x2":2,")" + kLongKey + R"(":")" + kLongText + R"(",")" +
                     kOtherLongKey + R"(":")" + kLongText + R"(")";
  if (s.repeated_key) keys += std::string(R"(,")") + s.repeated_key + R"(":"kept")";
  return keys;
}

// One key given twice with a long key and string between the two.
std::string repeated_keys(const Shape& s) {
  const std::string key = s.repeated_key ? s.repeated_key : kLongKey;
  return R"(")" + key + R"(":"first",")" + kOtherLongKey + R"(":")" + kLongText + R"(",")" + key +
         R"(":"kept")";
}

TEST(Readers, WhatAReaderKeepsOutlivesTheParsersBuffers) {
  // A raw 0x1F after the value (never valid JSON) sends the text down the
  // parser's copying pass, where keys and strings lie in the parser's own
  // stack; everything before it is read as on the in-situ pass.
  struct Path {
    const char* what;
    const char* after;
  };
  const Path paths[] = {{"in situ", ""}, {"copying", "\x1f"}};
  for (const auto& s : kShapes) {
    for (const auto& p : paths) {
      SCOPED_TRACE(std::string(s.what) + ", " + p.what);
      const bool copying = *p.after != '\0';
      const std::string distinct = s.read(s.head + distinct_keys(s) + s.tail + p.after);
      EXPECT_EQ(distinct.find("duplicate"), std::string::npos) << distinct;
      EXPECT_EQ(distinct.empty(), !copying) << distinct;

      const std::string twice = s.read(s.head + repeated_keys(s) + s.tail + p.after);
      if (s.repeat_refused) {
        const std::string key = s.repeated_key ? s.repeated_key : kLongKey;
        EXPECT_NE(twice.find("duplicate key `" + key + "`"), std::string::npos) << twice;
      } else {
        EXPECT_EQ(twice.find("duplicate"), std::string::npos) << twice;
        EXPECT_EQ(twice.empty(), !copying) << twice;  // the later value kept
      }
    }
  }
}

// A number past a double's range is well-formed JSON: under a key the reader
// does not know it is skipped like any other value, while a known key keeps
// its own type rule.
TEST(Readers, UnknownKeysSkipNumbersPastADoublesRange) {
  struct Case {
    ReadDoc read;
    std::string text;
    bool accepted;
  };
  const std::string manifest = R"({"version":"1","exe":"e","files":[{"p":"a","s":1,"h":"x","c":1)";
  const std::string release = R"({"version":"1.0.0","url":"https://cdn.invalid/p","signature":"s")";
  const std::string world = R"({"servers":{"worlds":[{"name":"kept","host":"h","port":)";
  const Case cases[] = {
      {read_settings, R"({"installDir":"/g","x":1e400})", true},
      {read_settings, R"({"x":-1e400,"installDir":"/g"})", true},
      {read_settings, R"({"installDir":"/g","x":{"y":[1e999,-2E+500]}})", true},
      {read_settings, R"({"installDir":"/g","concurrency":1e400})", false},
      {read_settings, R"({"installDir":"/g","language":1e400})", false},
      {read_settings, R"(["/g",null,"minimize",true,true,1e400])", false},
      {read_latest, R"({"manifest":"m","x":1e400})", true},
      {read_latest, R"({"manifest":1e400})", false},
      {read_manifest, manifest + R"(}],"x":1e400})", true},
      {read_manifest, manifest + R"(,"x":[-1e400]}]})", true},
      {read_manifest, R"({"version":"1","exe":"e","files":[{"p":"a","s":1e400,"h":"x","c":1}]})",
       false},
      {read_index, R"({"x":1e400,"files":{"a":{"s":1,"m":0,"h":"x","y":1e400}}})", true},
      {read_index, R"({"files":{"a":{"s":1,"m":1e400,"h":"x"}}})", false},
      {read_index, R"({"files":{"a":{"s":1,"m":-1e400,"h":"x"}}})", false},
      {read_index, R"({"files":{"a":[1,1e400,"x"]}})", false},
      // The value decides, not whether the text holds "e-": 1e-401 is a
      // time of zero, 1e390 is past the range.
      {read_index, R"({"files":{"a":{"s":1,"m":0.)" + std::string(400, '0') + R"(1,"h":"x"}}})",
       true},
      {read_index, R"({"files":{"a":{"s":1,"m":1)" + std::string(400, '0') + R"(e-10,"h":"x"}}})",
       false},
      {read_release, release + R"(,"x":1e400})", true},
      {read_release, release + R"(,"notes":1e400})", false},
      {read_feed_name, world + R"(7172,"x":1e400}],"y":1e400},"format":1e400})", true},
      {read_message_name, R"({"cmd":"init","args":{"name":"kept","x":1e400}})", true},
  };
  for (const auto& c : cases) {
    const std::string refused = c.read(c.text);
    EXPECT_EQ(refused.empty(), c.accepted) << c.text << " -> " << refused;
  }
  // The settings a file gives survive its unknown key.
  auto s = parse_settings(std::string_view(R"({"installDir":"/g","onPlay":"keep","x":1e400})"));
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(s->installDir, "/g");
  EXPECT_EQ(s->onPlay, "keep");
  // An index time past the range names its record, by either way of reading.
  auto idx = parse_installed(R"({"files":{"a":{"s":1,"m":1e400,"h":"x"}}})");
  ASSERT_FALSE(idx);
  EXPECT_NE(idx.error().find("struct IdxEntry"), std::string::npos) << idx.error();
}

}  // namespace
}  // namespace vdm
