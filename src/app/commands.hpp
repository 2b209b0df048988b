// The page's command channel: 18 named commands, each called with one JSON
// object of arguments and answered exactly once.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/result.hpp"

namespace vdm {
inline namespace app {

// A command's answer: on success the reply value as compact JSON text (ready
// to hand to the page as it is: the settings record keeps its declared key
// order, which a json value could not carry); on failure the rejection text.
// Only argument errors and unknown names reject; every refusal the page
// expects is an ordinary reply such as {"error":"busy","ok":false}.
using CommandReply = Result<std::string, std::string>;

// Called exactly once per handled call, possibly later and from any thread
// (status_get, content_get and settings_choose_dir answer from a runtime
// task). The shell marshals it onto its own thread. One exception: when
// self_install starts the launcher installer the process ends and the call is
// never answered.
using ReplyFn = std::function<void(CommandReply)>;

// Handles the call named `cmd` (matched byte for byte). Returns false, without
// touching `reply`, when the name is none of the 18: the shell then rejects the
// call as an unknown command (unknown_command_text gives the wording).
// `args` should be the page's arguments object; anything else counts as an
// empty object.
bool invoke_handler(const AppHandle& app, std::string_view cmd, const nlohmann::json& args,
                    ReplyFn reply);

std::string unknown_command_text(std::string_view cmd);

}  // namespace app
}  // namespace vdm
