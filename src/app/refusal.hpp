// The refusals the page expects as ordinary replies, {"error": <code>,
// "ok": false}: each code is named here once, with its wire text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "formats/game_error.hpp"

namespace vdm {
inline namespace app {

enum class Refusal {
  busy,         // a game operation is running
  not_ready,    // the game is not in the state the command needs
  bad_args,     // an extra client argument is not one the client accepts
  missing_exe,  // the index names no client, or nothing is at its path
};

inline std::string_view wire_name(Refusal r) {
  switch (r) {
    case Refusal::busy: return "busy";
    case Refusal::not_ready: return "not-ready";
    case Refusal::bad_args: return "bad-args";
    case Refusal::missing_exe: return "missing-exe";
  }
  return "busy";
}

inline nlohmann::json refusal_reply(Refusal r) {
  return nlohmann::json{{"error", wire_name(r)}, {"ok", false}};
}

// A refusal for a reason the engine names (a folder that is not safely this
// user's, one that cannot be written): the code for the page to word, the
// core's own text as a detail.
inline nlohmann::json refusal_reply(const GameError& e) {
  return nlohmann::json{{"error", e.code}, {"message", e.message}, {"ok", false}};
}

// A refusal that carries the system's own text (a client that cannot start).
inline nlohmann::json refusal_reply(const std::string& system_text) {
  return nlohmann::json{{"error", system_text}, {"ok", false}};
}

}  // namespace app
}  // namespace vdm
