// The page's command messages: what the shell accepts as {cmd, args} and
// what it refuses, and the event-subscription arguments.
#include <gtest/gtest.h>

#include "formats/page_message.hpp"

using namespace vdm;
using json = nlohmann::json;

TEST(PageMessage, DecodesNameAndArgumentsOrRefusesTheMessage) {
  struct Case {
    const char* text;
    const char* cmd;  // null: refused as malformed
    json args;
  };
  const Case cases[] = {
      {R"({"cmd":"init"})", "init", json::object()},
      {R"({"cmd":"game_play","args":{"args":["-x"]}})", "game_play", {{"args", {"-x"}}}},
      {R"({"cmd":"init","args":null})", "init", nullptr},  // the command decides what null means
      {R"({"cmd":"init","args":[1]})", "init", json::array({1})},
      {R"({"cmd":"","extra":1})", "", json::object()},
      {R"({"cmd":7})", nullptr, {}},
      {R"({"args":{}})", nullptr, {}},
      {R"(["init"])", nullptr, {}},
      {R"("init")", nullptr, {}},
      {R"({"cmd":"init")", nullptr, {}},
      {"{\"cmd\":\"\xff\"}", nullptr, {}},  // not UTF-8
      {"", nullptr, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = decode_page_message(c.text);
    if (!c.cmd) {
      ASSERT_FALSE(m);
      EXPECT_EQ(m.error(), "malformed command message");
      continue;
    }
    ASSERT_TRUE(m) << m.error();
    EXPECT_EQ(m->cmd, c.cmd);
    EXPECT_EQ(m->args, c.args);
  }
}

// A message nested past the documents' limit is refused like any malformed
// one, before anything copies it.
TEST(PageMessage, DeepNestingIsRefused) {
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  auto m = decode_page_message(R"({"cmd":"init","args":)" + deep + "}");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error(), "malformed command message");
  EXPECT_TRUE(decode_page_message(R"({"cmd":"init","args":{"a":1,"a":2}})"));
}

TEST(PageMessage, ReadsEventSubscriptions) {
  auto ok = read_event_subscription("plugin:event|listen", {{"event", "game://state"}, {"id", 12}});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->event, "game://state");
  EXPECT_EQ(ok->id, 12);
  for (const json& bad : {json(nullptr), json::array(), json{{"event", "e"}}, json{{"id", 1}},
                          json{{"event", 1}, {"id", 1}}, json{{"event", "e"}, {"id", 1.5}},
                          json{{"event", "e"}, {"id", "1"}}}) {
    SCOPED_TRACE(bad.dump());
    auto r = read_event_subscription("plugin:event|unlisten", bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(
        r.error(),
        "invalid args for command plugin:event|unlisten: expected event (text) and id (integer)");
  }
}
