// The user's settings: the record, settings.json and the two operations every
// other module reads and replaces them through.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vdm {
inline namespace formats {

struct Settings {
  std::string installDir;
  std::optional<std::string> language;
  std::string onPlay = "minimize";
  bool closeToTray = true;
  bool autoUpdate = true;
  std::uint32_t concurrency = 4;
  bool startWithWindows = false;
  std::optional<std::string> lastSeenUpdate;
  bool operator==(const Settings&) const = default;
};

struct InstallTarget {
  std::string install_dir;
  std::uint32_t concurrency = 4;
};

struct SettingsState {
  std::filesystem::path path;  // data folder / "settings.json"
  std::mutex mu;               // guards `current` only, for a copy or a swap
  Settings current;
  // Held by save_settings across its file write and swap, so two saves never
  // share the temporary file and the file ends with the record memory holds.
  std::mutex save_mu;
};

Settings default_settings();
std::string default_install_dir();

// The data folder: VDM_USERDATA when set and valid UTF-8, exactly as set (an
// empty value is the working folder); else $XDG_DATA_HOME (default
// $HOME/.local/share) joined with the identifier; else ".".
std::filesystem::path resolve_data_dir();

// Reads settings.json's text, or a JSON value (settings_set), by the same
// rules: unknown keys skipped, missing ones defaulted, array form accepted.
Result<Settings, std::string> parse_settings(std::string_view text);
Result<Settings, std::string> parse_settings(const nlohmann::json& value);
// Texts convert to both of the above; these pick the text reading.
inline Result<Settings, std::string> parse_settings(const std::string& text) {
  return parse_settings(std::string_view(text));
}
inline Result<Settings, std::string> parse_settings(const char* text) {
  return parse_settings(std::string_view(text));
}
Settings load_settings(const std::filesystem::path& path);

// settings_set's merge: the patch's known keys other than installDir (which
// changes only through the folder choice) replace the current values; a
// patch that is not an object changes nothing, and a value of the wrong type
// drops the whole patch. concurrency always ends in 1..8.
Settings apply_settings_patch(const Settings& current, const nlohmann::json& patch);

// The settings.json text: pretty, two-space indent, keys in declared order,
// no newline after the closing brace.
std::string settings_file_text(const Settings& s);
// The settings_set reply: compact, keys in declared order.
std::string settings_compact_text(const Settings& s);

// What a save did: memory always takes the record; the file may not.
struct SettingsSave {
  Settings saved;  // the record the running launcher now uses
  // Why settings.json was left as it was (a file the player made read-only,
  // a failed write or rename), in the core's words; none: the file holds it.
  std::optional<std::string> error;
};

Settings current_settings(SettingsState& st);
// Writes settings.json through settings.json.tmp, unless the file is
// read-only (its owner may not write it, or we may not), which is kept as it
// is; then makes `s` the current record whatever the write did.
SettingsSave save_settings(SettingsState& st, Settings s);
nlohmann::json settings_to_json(const Settings& s);
// The record as the commands reply it, with "saveError" (the save's error
// text) after the eight keys when the file was not written: compact text in
// declared order (settings_set), or a generic object (the folder commands).
std::string settings_reply_text(const SettingsSave& r);
nlohmann::json settings_reply_json(const SettingsSave& r);
InstallTarget read_install_target(SettingsState& st);

}  // namespace formats
}  // namespace vdm
