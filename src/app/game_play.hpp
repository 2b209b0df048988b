// Starting the installed game client and watching it end.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "base/process.hpp"
#include "formats/command_args.hpp"

namespace vdm {
inline namespace app {

// How long the launcher stays after a start with onPlay "close".
inline constexpr std::chrono::milliseconds kExitAfterPlayDelay{1500};

// Starts the client that installed.json names with the index's arguments and
// then `extra` (each must be a whole match of the extra-argument pattern), and
// puts the window away as onPlay says. The reply: {"ok":true}, or {"ok":false,
// "error":"not-ready"|"bad-args"|"missing-exe"|<system error text>}.
// `exit_delay` is the product's 1.5 s; tests shorten it.
nlohmann::json game_play(const AppHandle& app, const std::vector<std::string>& extra,
                         std::chrono::milliseconds exit_delay = kExitAfterPlayDelay);

void emit_game_running(const AppHandle& app, bool running);

// The body of a client's watcher thread: waits for it to end, then, when it was
// the last one, tells the page, brings back a window a start put away and
// starts an automatic game check.
void watch_game_exit(ChildProcess child, AppHandle app);

// A detached task: waits `delay`, then ends the application with code 0.
void exit_after_delay(const AppHandle& app, std::chrono::milliseconds delay = kExitAfterPlayDelay);

}  // namespace app
}  // namespace vdm
