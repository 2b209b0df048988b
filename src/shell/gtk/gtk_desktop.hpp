// The desktop shell on GTK 3 + WebKitGTK 4.1: the window "main" with the
// embedded page, the command channel and events, the tray icon, the opener,
// the folder picker and start at login. The rest of the launcher sees it only
// as a Shell and a Desktop.
#pragma once

#include <memory>

#include "app/desktop.hpp"
#include "app/shell.hpp"

namespace vdm::inline shell::gtk {

// Returns the one desktop of the process (GTK has one UI thread).
std::shared_ptr<Desktop> make_gtk_desktop();

}  // namespace vdm::shell::gtk
