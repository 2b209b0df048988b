// The page's command messages as the shell receives them: one JSON text
// {"cmd": name, "args": value}. Plain code, free of the toolkit, so the
// decoding can be checked on its own.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

struct PageMessage {
  std::string cmd;
  // The message's "args" as given (the command decides what else than an
  // object means); an empty object when the message has none.
  nlohmann::json args;
};

// One JSON object with a text "cmd"; anything else fails with
// "malformed command message".
Result<PageMessage, std::string> decode_page_message(std::string_view text);
std::string malformed_message_text();

// The arguments of the event-subscription commands
// ("plugin:event|listen" and "plugin:event|unlisten").
struct EventSubscription {
  std::string event;
  long long id = 0;
};
Result<EventSubscription, std::string> read_event_subscription(std::string_view cmd,
                                                               const nlohmann::json& args);

}  // namespace formats
}  // namespace vdm
