/*
 * Turns one command message text from the page into a command name plus arguments, and reads the
 * event name and integer id of the subscription commands. Each function returns a failure text
 * instead of a partial value.
 */
#include "formats/page_message.hpp"

#include "base/json.hpp"

namespace vdm {
inline namespace formats {

// The same text is returned for every malformed message, so it also serves callers comparing
// against it.
std::string malformed_message_text() { return "malformed command message"; }

Result<PageMessage, std::string> decode_page_message(std::string_view text) {
  // The documents' depth limit holds here too: every later copy of the
  // message recurses once per level.
  auto parsed = parse_strict(text, any_repeat);
  if (!parsed) return fail(malformed_message_text());
  nlohmann::json& msg = parsed.value();
  if (!msg.is_object()) return fail(malformed_message_text());
  auto cmd = msg.find("cmd");
  if (cmd == msg.end() || !cmd->is_string()) return fail(malformed_message_text());
  PageMessage out;
  out.cmd = cmd->get<std::string>();
  auto args = msg.find("args");
  // A missing "args" becomes an empty object; any other value, such as an array or null, is moved
  // out unchanged.
  out.args = args == msg.end() ? nlohmann::json::object() : std::move(*args);
  return out;
}

Result<EventSubscription, std::string> read_event_subscription(std::string_view cmd,
                                                               const nlohmann::json& args) {
  // The id must be a JSON integer: 1.0 is refused, even though it is a whole number.
  if (!args.is_object() || !args.contains("event") || !args["event"].is_string() ||
      !args.contains("id") || !args["id"].is_number_integer())
    return fail("invalid args for command " + std::string(cmd) +
                ": expected event (text) and id (integer)");
  return EventSubscription{args["event"].get<std::string>(), args["id"].get<long long>()};
}

}  // namespace formats
}  // namespace vdm
