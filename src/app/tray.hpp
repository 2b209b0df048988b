// The tray icon with its Portuguese menu, and the main window's close policy
// (hide to the tray or quit).
#pragma once

#include <string>

#include "app/app.hpp"

namespace vdm {
inline namespace app {

// The icon and menu: "main", tooltip "Veldmoor", open / play / check / - / quit.
TraySpec tray_spec();

// Creates the tray icon and registers its two handlers; the first failure is
// returned (the setup step then fails).
Status<std::string> build_tray(const AppHandle& app);

void on_tray_menu(const AppHandle& app, const std::string& id);
void on_tray_icon(const AppHandle& app, const TrayIconEvent& event);

// The window-event handler of the window "main": only close requests are
// handled: let through while quitting, else vetoed and either hidden
// (closeToTray) or turned into the end of the launcher.
void on_main_window_event(const AppHandle& app, WindowEvent& event);

}  // namespace app
}  // namespace vdm
