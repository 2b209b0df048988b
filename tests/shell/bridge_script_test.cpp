/*
 * Tests the page bridge: call_text_of accepts only the page origin's call path followed by "?" and
 * returns its query percent-decoded, and bridge_script fills the call address and a token into the
 * script the page runs.
 */
#include <gtest/gtest.h>

#include "shell/app_config.hpp"
#include "shell/bridge_script.hpp"

namespace vdm {
namespace {

TEST(Bridge, CallTextIsTheDecodedQueryOfTheCallAddressOnly) {
  struct Case {
    std::string url;
    std::optional<std::string> text;
  };
  const std::string call = page_origin() + std::string(kCallPath) + "?";
  const Case cases[] = {
      // What encodeURIComponent makes of a call, UTF-8 included.
      {call + "%7B%22cmd%22%3A%22init%22%2C%22args%22%3A%7B%7D%7D", R"({"cmd":"init","args":{}})"},
      {call + "%7B%22t%22%3A%22Atualiza%C3%A7%C3%B5es%22%7D",
       "{\"t\":\"Atualiza\xc3\xa7\xc3\xb5"
       "es\"}"},
      {call + "a+b%2Bc%2f", "a+b+c/"},  // a plus is a plus, escapes in either case
      {call, ""},
      // Broken escapes and an escaped NUL.
      {call + "%", std::nullopt},
      {call + "%4", std::nullopt},
      {call + "%zz", std::nullopt},
      {call + "ab%00cd", std::nullopt},
      // Any other address.
      {page_origin() + std::string(kCallPath), std::nullopt},
      {page_origin() + std::string(kCallPath) + "x?%7B%7D", std::nullopt},
      {page_origin() + "/index.html?%7B%7D", std::nullopt},
      {"vdm://other" + std::string(kCallPath) + "?%7B%7D", std::nullopt},
      {"https://app" + std::string(kCallPath) + "?%7B%7D", std::nullopt},
  };
  // An empty query gives empty text, a plus stays a plus, escapes decode in either case, and a
  // broken escape or an escaped NUL gives no text at all.
  for (const Case& c : cases) EXPECT_EQ(call_text_of(c.url), c.text) << c.url;
}

TEST(Bridge, ScriptCallsTheCallAddressNamingTheToken) {
  const std::string s = bridge_script("0123abcd");
  // The address is quoted with its trailing "?", and the token goes in a header named by
  // kCallHeader.
  EXPECT_NE(s.find("'" + page_origin() + std::string(kCallPath) + "?'"), std::string::npos);
  EXPECT_NE(s.find("{ '" + std::string(kCallHeader) + "': '0123abcd' }"), std::string::npos);
  EXPECT_EQ(s.find('@'), std::string::npos) << "a value left unfilled";
}

}  // namespace
}  // namespace vdm
