// The desktop shell on GTK 3 + WebKitGTK 4.1: the backend-neutral core
// (shell/desktop_core.hpp) over the GTK back end (gtk_backend.hpp). The rest
// of the launcher sees it only as a Shell and a Desktop.
#pragma once

#include <memory>

#include "app/desktop.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {

// Prepares the environment the web view's processes will start in. First
// thing in main: it writes the environment, so no other thread may exist yet.
void prepare_web_view_environment();

// Returns the one desktop of the process (GTK has one UI thread).
std::shared_ptr<Desktop> make_gtk_desktop();

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
