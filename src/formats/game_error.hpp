// GameError: the engine's failure value, a code the guards and the page
// branch on and a message for people.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

// What went wrong, as the code branches on it. The page sees wire_name().
enum class ErrorCode {
  error,         // anything without a kind of its own
  io,            // a file could not be read, written or moved
  hash,          // a file's content is not the one the manifest names
  http,          // the CDN answered with a status other than 200 or 206
  download,      // the transfer itself failed
  size,          // the object received is not the size the manifest names
  aborted,       // a pause stopped the work
  bad_manifest,  // the manifest names something unusable
  game_running,  // the client holds a file that has to change
  disk_space,    // not enough room for the update
  offline,       // the release could not be fetched
  // Why the install folder is refused; the page words each for the player
  // and offers another folder.
  folder_foreign,   // it, a folder above it, or a file in it belongs to another user
  folder_writable,  // another user can write it or rename it away (mode bits or ACL)
  read_only,        // this user cannot write the folder (read-only mount, no rights)
  folder_missing,   // the folder, or the disk it was on, is not there
  bad_folder_name,  // a folder name that is not UTF-8, which settings.json cannot keep
};

constexpr std::string_view wire_name(ErrorCode c) {
  switch (c) {
    case ErrorCode::error: return "error";
    case ErrorCode::io: return "io";
    case ErrorCode::hash: return "hash";
    case ErrorCode::http: return "http";
    case ErrorCode::download: return "download";
    case ErrorCode::size: return "size";
    case ErrorCode::aborted: return "aborted";
    case ErrorCode::bad_manifest: return "bad-manifest";
    case ErrorCode::game_running: return "game-running";
    case ErrorCode::disk_space: return "disk-space";
    case ErrorCode::offline: return "offline";
    case ErrorCode::folder_foreign: return "folder-foreign";
    case ErrorCode::folder_writable: return "folder-writable";
    case ErrorCode::read_only: return "read-only";
    case ErrorCode::folder_missing: return "folder-missing";
    case ErrorCode::bad_folder_name: return "bad-folder-name";
  }
  return "error";
}

inline void to_json(nlohmann::json& j, ErrorCode c) { j = wire_name(c); }

struct GameError {
  ErrorCode code = ErrorCode::error;
  std::string message;
  bool operator==(const GameError&) const = default;
  nlohmann::json to_json() const { return {{"code", code}, {"message", message}}; }
};

inline GameError game_error(ErrorCode code, std::string message) {
  return GameError{code, std::move(message)};
}

// A pause stopped the work; its message is its code.
inline GameError aborted_error() { return game_error(ErrorCode::aborted, "aborted"); }

template <class T>
using GameResult = Result<T, GameError>;

}  // namespace formats
}  // namespace vdm
