// Reading the page's command arguments: the lookups and the texts every
// command rejects with, and the per-command readers that need no running
// application. Kept apart from the commands so they can be checked alone.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

// The argument `key`, or none when `args` lacks it or is not an object.
const nlohmann::json* find_arg(const nlohmann::json& args, std::string_view key);

// "command CMD missing required argument `KEY`"
std::string missing_argument_text(std::string_view cmd, std::string_view key);
// "invalid argument `KEY` for command CMD: WHY"
std::string invalid_argument_text(std::string_view cmd, std::string_view key, std::string_view why);

// game_play's extra client arguments: none when "args" is absent or null,
// otherwise it must be a list of texts (the error is the reader's text).
Result<std::vector<std::string>, std::string> read_play_args(const nlohmann::json& args);

// settings_choose_dir's picker title, in the page's language: none when
// "title" is absent or null; otherwise it must be a text of 1 to
// kMaxPickerTitle bytes of UTF-8 with no control character.
inline constexpr std::size_t kMaxPickerTitle = 200;
Result<std::optional<std::string>, std::string> read_picker_title(const nlohmann::json& args);

// Whether `arg` is an acceptable extra client argument for game_play:
// "--vdm-NAME" or "--vdm-NAME=VALUE" (a lower-case ASCII name; a value of
// up to 64 ASCII letters, digits and "+%#_.-").
bool valid_extra_arg(const std::string& arg);

// open_external hands only web addresses to the browser: http:// or
// https://, in any letter case, with no control character or white space in
// them.
bool is_web_address(std::string_view url);

}  // namespace formats
}  // namespace vdm
