// The install folder changes only here: a folder the user picks, or back to
// the default.
#pragma once

#include <filesystem>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/app.hpp"

namespace vdm {
inline namespace app {

// The picker's title when the page gives none of its own.
inline constexpr const char* kFolderPickerTitle = "Pasta do jogo";

// Asks the picker, titled `title` (the page's words, in its language), for a
// folder, decides the install folder from it, saves it and starts a fresh
// check. `done` gets {"error":"busy","ok":false}, {"ok":false} or
// {"ok":true,"settings":{...}}, possibly from another thread.
void settings_choose_dir(const AppHandle& app, const std::string& title,
                         std::function<void(nlohmann::json)> done);

// Back to the default install folder: {"ok":false} while busy, else
// {"ok":true,"settings":{...}}.
nlohmann::json settings_reset_dir(const AppHandle& app);

// The folder the game goes into when the user picks `picked`: the folder itself
// when it is empty, cannot be listed, or already holds ".vdmlauncher" or
// "otclient.exe" (in any letter case); else its subfolder "Veldmoor".
std::filesystem::path decide_install_dir(const std::filesystem::path& picked);

}  // namespace app
}  // namespace vdm
