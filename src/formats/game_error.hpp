// GameError: the engine's failure value, a short code the guards and the page
// branch on and a message for people.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm::inline formats {

struct GameError {
  std::string code;
  std::string message;
  bool operator==(const GameError&) const = default;
  nlohmann::json to_json() const { return {{"code", code}, {"message", message}}; }
};

inline GameError game_error(std::string code, std::string message) {
  return GameError{std::move(code), std::move(message)};
}

template <class T>
using GameResult = Result<T, GameError>;

}  // namespace vdm::formats
