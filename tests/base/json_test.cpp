/*
 * Tests for the JSON layer. parse_strict accepts exactly one value with JSON white space around
 * it, and refuses repeated keys, bad UTF-8, raw control bytes, comments and deep nesting. Numbers
 * past a double's range read as strtod reads them. A repeat policy and RepeatKeeps choose where
 * keys may repeat and which value stays. RecordReader reads a record in object or array form and
 * names the record and the field when it fails. The typed readers check ranges, and the writers
 * fix key order and how doubles are written.
 */
#include "base/json.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <optional>
#include <string>

namespace vdm {
namespace {

using nlohmann::json;

TEST(ParseStrict, AcceptsOneValueWithJsonWhiteSpaceAround) {
  // One case for each top-level kind, plus nesting; the array is wrapped in all four JSON white
  // space characters.
  const char* cases[] = {"{}", " \t\r\n[1, 2]\n", "\"x\"", "null", "0", "{\"a\":{\"b\":[{}]}}"};
  for (const char* text : cases) {
    auto r = parse_strict(text);
    EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  }
  // Multi-byte text inside nested containers comes back byte for byte through the lookups a, 1, b.
  EXPECT_EQ(parse_strict("{\"a\": [1, {\"b\": \"\xc3\xa9\"}]}").value()["a"][1]["b"], "\xc3\xa9");
}

TEST(ParseStrict, RefusesWhatIsNotExactlyOneStrictValue) {
  struct Case {
    std::string text;
    std::string why;
  };
  // Each case carries its reason, which is printed if the text is wrongly accepted; the last one
  // nests 200 arrays, deeper than parse_strict takes.
  const Case cases[] = {
      {"", "empty"},
      {"   ", "white space only"},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"{} x", "trailing text"},
      {"{}{}", "second value"},
      {"{},", "trailing comma after value"},
      {"{\"a\":1,}", "trailing comma in object"},
      {"\f{}", "form feed is not JSON white space"},
      {"{\"a\":1,\"a\":2}", "duplicate key"},
      {"{\"x\":[{\"k\":1,\"k\":1}]}", "duplicate key nested in an array"},
      {"{\"x\":{\"y\":{\"k\":null,\"k\":null}}}", "duplicate key three levels down"},
      {"\"\xff\"", "invalid byte in a string"},
      {"\"\xc0\xaf\"", "overlong encoding"},
      {"\"\xed\xa0\x80\"", "encoded surrogate"},
      {"\"\xf4\x90\x80\x80\"", "above U+10FFFF"},
      {"\"\xe2\x82\"", "truncated sequence"},
      {"\"\\ud800\"", "lone surrogate escape"},
      // Raw control bytes, in a string long enough for the 16-byte scans.
      {"\"" + std::string(40, 'a') + "\x1f" + std::string(40, 'a') + "\"", "raw 0x1F in a string"},
      {"[\"" + std::string(40, 'a') + "\x1a\"]", "raw 0x1A in a string"},
      {"\"" + std::string(40, 'a') + "\x01" + std::string(40, 'a') + "\"", "raw 0x01 in a string"},
      {"{\"" + std::string(40, 'k') + "\x1e\":1}", "raw 0x1E in a key"},
      {"// c\n{}", "comment"},
      {std::string(200, '[') + std::string(200, ']'), "nesting too deep"},
  };
  for (const auto& c : cases) EXPECT_FALSE(parse_strict(c.text)) << c.why;
  // Of all the error texts, only the repeated-key one is pinned: it names the key in backticks.
  EXPECT_NE(parse_strict("{\"a\":1,\"a\":2}").error().find("duplicate key `a`"), std::string::npos);
}

// A number past a double's range is well-formed: it reads as an infinity of
// its sign, which no typed reader takes and the writers write as null.
TEST(ParseStrict, NumbersPastADoublesRangeReadAsInfinities) {
  const double inf = std::numeric_limits<double>::infinity();
  // 1e-400 underflows to zero instead of being refused, so only the first two elements are
  // infinities.
  auto doc = parse_strict("[1e400,-1E+309,1e-400]");
  ASSERT_TRUE(doc) << doc.error();
  EXPECT_EQ(doc.value()[0].get<double>(), inf);
  EXPECT_EQ(doc.value()[1].get<double>(), -inf);
  EXPECT_EQ(doc.value()[2].get<double>(), 0.0);
  // Both infinities are written as null, so writing this document does not give back its input.
  EXPECT_EQ(to_text(doc.value()), "[null,null,0.0]");
  EXPECT_EQ(describe_json(doc.value()[0]), "number out of range");
  // Both signs are refused by every typed reader, read_f64 included.
  for (const auto& v : {doc.value()[0], doc.value()[1]}) {
    EXPECT_FALSE(read_f64(v));
    EXPECT_FALSE(read_u64(v));
    EXPECT_FALSE(read_u32(v));
  }

  // Texts with numbers past the range of the parser's own number scan: each
  // number reads by its own text, strings keep theirs, and what is not JSON
  // stays refused.
  struct Case {
    std::string text;
    std::optional<json> read;  // nullopt: refused
  };
  // 1 followed by 399 zeros is past a double's range with no exponent at all.
  const std::string digits400 = "1" + std::string(399, '0');
  // The fourth case is worked out like this: about 10^399 plus 0.1, times 1e-400, reads as 0.1.
  // The refused texts are malformed, or have a repeated key even when the value is out of range.
  const Case cases[] = {
      {"0e400", json(0.0)},
      {"[1E+0000000000000400,-0.5e310,2.5e3]", json::array({inf, -inf, 2500.0})},
      {"-" + digits400, json(-inf)},
      {"[" + digits400 + "." + digits400 + "e-400]", json::array({0.1})},
      {R"({"1e400":"1e400 -1e999","n":[1e400],"s":"\"1e400"})",
       json{{"1e400", "1e400 -1e999"}, {"n", json::array({inf})}, {"s", "\"1e400"}}},
      {"[1.e400]", std::nullopt},
      {"[1e400.5]", std::nullopt},
      {"[01e400]", std::nullopt},
      {"[1e400e5]", std::nullopt},
      {"[1e400E+5]", std::nullopt},
      {"[" + digits400 + "e]", std::nullopt},
      {"[-e400]", std::nullopt},
      {"[1e400,]", std::nullopt},
      {"{\"a\":1e400,\"a\":0}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = parse_strict(c.text);
    // ASSERT stops at the first text whose acceptance differs from what the case expects.
    ASSERT_EQ(r.ok(), c.read.has_value()) << c.text << ": " << (r ? "" : r.error());
    if (r) {
      EXPECT_EQ(r.value(), *c.read) << c.text;
    }
  }
}

// Past a double's range the value decides between zero and an infinity,
// whatever the text looks like: each number reads as strtod reads it.
TEST(ParseStrict, PastTheRangeTheValueDecidesBetweenZeroAndInfinity) {
  const std::string zeros(400, '0');
  const std::string texts[] = {
      "0." + zeros + "1",          // 1e-401, written without an exponent
      "-0." + zeros + "1",
      "1" + zeros + "e-10",        // 1e390, written with a negative exponent
      "-1" + zeros + "e-10",
      "0." + zeros + "1e800",      // 1e399
      "1" + zeros + "e-800",       // 1e-400
      "0.001e312",                 // 1e309
      "0.0001e312",                // 1e308, inside the range
      "100e-326",                  // 1e-324, below the smallest subnormal
      "4e-320",                    // a subnormal
      "1e400",
      "-1e-400",
      "1e99999999999999999999999999",
      "1e-99999999999999999999999999",
      "0e99999999999999999999999999",
  };
  for (const auto& t : texts) {
    // strtod is the reference. Whatever it gives, including the sign of a zero, parse_strict must
    // give too.
    const double expected = std::strtod(t.c_str(), nullptr);
    auto doc = parse_strict("[" + t + "]");
    ASSERT_TRUE(doc) << t << ": " << doc.error();
    const double read = doc.value()[0].get<double>();
    EXPECT_EQ(read, expected) << t;
    // EXPECT_EQ counts -0.0 equal to 0.0, so the sign is compared apart: "-0." + zeros + "1" must
    // read as negative zero.
    EXPECT_EQ(std::signbit(read), std::signbit(expected)) << t;
  }
}

TEST(ParseStrict, RepeatPolicyLetsNamedMapsKeepTheLaterEntry) {
  // As the cases below show, the policy answers for the object holding the repeat: only one at
  // depth 2, stored under key m, may repeat.
  auto policy = [](std::size_t depth, std::string_view key, std::string_view) {
    return depth == 2 && key == "m";
  };
  // Without a RepeatKeeps argument the later value wins, so k reads 2.
  auto ok = parse_strict("{\"m\":{\"k\":1,\"k\":2}}", policy);
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(ok.value()["m"]["k"], 2);
  // Other objects stay strict: the top level, and a map under another key.
  EXPECT_FALSE(parse_strict("{\"m\":{},\"m\":{}}", policy));
  EXPECT_FALSE(parse_strict("{\"n\":{\"k\":1,\"k\":2}}", policy));
  // Here the object under m sits at depth 3, so the policy refuses its repeat.
  EXPECT_FALSE(parse_strict("{\"x\":{\"m\":{\"k\":1,\"k\":2}}}", policy));
}

// Keeping the earlier value: the later one is still read whole (and may
// repeat keys of its own) but leaves no trace.
TEST(ParseStrict, RepeatsCanKeepTheEarlierValue) {
  const char* text = R"({"a":1,"a":{"b":[1],"b":{"c":2,"c":3}},"d":{"e":1,"e":[2]}})";
  // any_repeat lets every object repeat keys; RepeatKeeps::earlier keeps the first value of each.
  auto kept = parse_strict(text, any_repeat, RepeatKeeps::earlier);
  ASSERT_TRUE(kept) << kept.error();
  // a stays 1 and d.e stays 1; the repeats inside the discarded later values leave nothing behind.
  EXPECT_EQ(kept.value(), (nlohmann::json{{"a", 1}, {"d", {{"e", 1}}}}));
  // Keeping the later value instead applies at every level: the later b wins with its later c, 3.
  EXPECT_EQ(parse_strict(text, any_repeat).value(),
            nlohmann::json::parse(R"({"a":{"b":{"c":3}},"d":{"e":[2]}})"));
  // A discarded later value must still parse: tru makes the whole text fail.
  EXPECT_FALSE(parse_strict(R"({"a":1,"a":tru})", any_repeat, RepeatKeeps::earlier));
}

TEST(ValidUtf8, Boundaries) {
  EXPECT_TRUE(valid_utf8(""));
  EXPECT_TRUE(
      valid_utf8("a\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf"));
  // Each text is refused on its own; the last is a lead byte with no continuation.
  for (const char* bad : {"\x80", "\xc1\xbf", "\xe0\x9f\xbf", "\xed\xbf\xbf", "\xf5\x80\x80\x80",
                          "\xf0\x8f\xbf\xbf", "\xc3"})
    EXPECT_FALSE(valid_utf8(bad)) << bad;
}

// A record with one of each kind of field, read the way record readers do.
struct Sample {
  std::string name;
  std::uint64_t size = 0;
  std::optional<std::string> tag;
  bool flag = false;
};

Result<Sample, std::string> read_sample(const json& v) {
  // The field list gives the order of the array form, so ["b",7,"t",false] fills name, size, tag
  // and flag.
  RecordReader r(v, "struct Sample", {"name", "size", "tag", "flag"});
  Sample s;
  s.name = r.text("name");
  s.size = r.u64("size");
  s.tag = r.opt_text("tag");
  // The default, true, applies when flag is absent from an object or lies past the end of a
  // shorter array.
  s.flag = r.boolean_or("flag", true);
  return r.finish(std::move(s));
}

Result<Sample, std::string> read_sample_text(std::string_view text) {
  auto doc = parse_strict(text);
  // A parse error is passed on unchanged, so every other error comes from RecordReader.
  if (!doc) return fail(doc.error());
  return read_sample(doc.value());
}

TEST(RecordReader, ObjectAndArrayForms) {
  // The unknown field other is skipped, and tag null reads as no tag.
  auto obj = read_sample_text(R"({"size":3,"other":[1,{"x":2}],"name":"a","tag":null})");
  ASSERT_TRUE(obj) << obj.error();
  EXPECT_EQ(obj->name, "a");
  EXPECT_EQ(obj->size, 3u);
  EXPECT_FALSE(obj->tag);
  EXPECT_TRUE(obj->flag);  // optional, missing: the default

  auto arr = read_sample_text(R"(["b", 7, "t", false])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->name, "b");
  EXPECT_EQ(arr->size, 7u);
  EXPECT_EQ(arr->tag, "t");
  EXPECT_FALSE(arr->flag);

  // An array may stop before its optional trailing fields, which then take their defaults.
  auto shorter = read_sample_text(R"(["c", 1])");
  ASSERT_TRUE(shorter) << shorter.error();
  EXPECT_TRUE(shorter->flag);
}

TEST(RecordReader, FailuresNameTheRecordAndTheCause) {
  struct Case {
    const char* text;
    const char* expected;
  };
  // Each expected text is a substring: the record's name for whole-record errors, the field's name
  // for field errors, and a length of 5 against 4 fields.
  const Case cases[] = {
      {R"({"size":1})", "struct Sample: missing field `name`"},
      {R"(["a"])", "struct Sample: missing field `size`"},
      {R"(["a",1,null,true,5])", "struct Sample: invalid length 5"},
      {R"("a")", "struct Sample: invalid type: string \"a\", expected struct Sample"},
      {R"(null)", "expected struct Sample"},
      {R"({"name":null,"size":1})", "field `name`: invalid type: null, expected a string"},
      {R"({"name":"a","size":1,"tag":3})", "field `tag`"},
      {R"({"name":"a","size":1,"flag":"yes"})", "field `flag`"},
  };
  for (const auto& c : cases) {
    auto r = read_sample_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().find(c.expected), std::string::npos) << c.text << " -> " << r.error();
  }
}

TEST(RecordReader, U64AcceptsOnlyPlainNonNegativeIntegers) {
  struct Case {
    const char* size;
    bool ok;
    std::uint64_t value;
  };
  // Only a plain integer from 0 up to 2^64-1 is accepted: -0, 4.0, 1e2, "4" and true are refused
  // even though some equal whole numbers.
  const Case cases[] = {
      {"0", true, 0},
      {"18446744073709551615", true, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", false, 0},
      {"-1", false, 0},
      {"-0", false, 0},
      {"4.0", false, 0},
      {"1e2", false, 0},
      {"\"4\"", false, 0},
      {"true", false, 0},
  };
  for (const auto& c : cases) {
    // Each size text goes into an otherwise valid record, so a failure comes from size alone.
    auto r = read_sample_text(std::string(R"({"name":"a","size":)") + c.size + "}");
    EXPECT_EQ(r.ok(), c.ok) << c.size;
    if (r && c.ok) {
      EXPECT_EQ(r->size, c.value) << c.size;
    }
  }
}

TEST(ReadValues, U32AndF64Ranges) {
  // 2^32-1 is the largest value read_u32 accepts; 2^32 is refused.
  EXPECT_EQ(read_u32(json::parse("4294967295")).value(), 4294967295u);
  EXPECT_FALSE(read_u32(json::parse("4294967296")));
  EXPECT_FALSE(read_u32(json::parse("-1")));
  // Values built in code are signed even when not negative.
  EXPECT_EQ(read_u64(json(7)).value(), 7u);
  EXPECT_FALSE(read_u64(json(-7)));
  // -0 as parsed is refused even though its value is zero.
  EXPECT_FALSE(read_u64(parse_strict("-0").value()));
  EXPECT_EQ(read_f64(json::parse("-2")).value(), -2.0);
  // read_f64 takes integers and exponent forms but not a string holding a number.
  EXPECT_EQ(read_f64(json::parse("1e2")).value(), 100.0);
  EXPECT_FALSE(read_f64(json::parse("\"1\"")));
  // One element that is not a string refuses the whole list.
  EXPECT_FALSE(read_text_list(json::parse("[\"a\",1]")));
}

TEST(Writers, KeyOrderAndForms) {
  json generic = {{"b", 1}, {"a", json::array()}, {"B", nullptr}};
  // Plain json writes its keys sorted by byte, so B comes before a.
  EXPECT_EQ(to_text(generic), R"({"B":null,"a":[],"b":1})");

  nlohmann::ordered_json rec = nlohmann::ordered_json::object();
  rec["z"] = "q\"\\\n\x01\xc3\xa9";
  rec["a"] = nlohmann::ordered_json::object();
  rec["m"] = {1, 2};
  EXPECT_EQ(to_text(rec), "{\"z\":\"q\\\"\\\\\\n\\u0001\xc3\xa9\",\"a\":{},\"m\":[1,2]}");
  // The pretty form indents by two spaces, puts ": " after keys and leaves an empty object as {}.
  EXPECT_EQ(to_pretty_text(rec),
            "{\n  \"z\": \"q\\\"\\\\\\n\\u0001\xc3\xa9\",\n  \"a\": {},\n  \"m\": [\n    1,\n    "
            "2\n  ]\n}");
}

TEST(Writers, DoublesRoundTripInShortestFormKeepingPointZero) {
  struct Case {
    double v;
    const char* text;
  };
  // Integral values keep ".0". 1700000000123.4567 is written as ...4568, the shortest text that
  // reads back as the same double.
  const Case cases[] = {{1.0, "1.0"},
                        {0.0, "0.0"},
                        {0.1, "0.1"},
                        {12.0, "12.0"},
                        {1700000000000.0, "1700000000000.0"},
                        {1700000000123.4567, "1700000000123.4568"},
                        {-2.5, "-2.5"}};
  for (const auto& c : cases) EXPECT_EQ(to_text(json(c.v)), c.text);
  // The round trip includes the smallest subnormal and the largest finite double.
  for (double v : {1700000000123.4567, 0.1 + 0.2, 1.0 / 3.0, 5e-324, 1.7976931348623157e308}) {
    auto back = parse_strict(to_text(json(v)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back.value().get<double>(), v);
  }
}

}  // namespace
}  // namespace vdm
