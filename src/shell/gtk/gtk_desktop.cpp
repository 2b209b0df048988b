#include "shell/gtk/gtk_desktop.hpp"

#include "shell/desktop_core.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm::inline shell::gtk {

std::shared_ptr<Desktop> make_gtk_desktop() {
  return std::make_shared<DesktopCore>(std::make_shared<GtkBackend>());
}

}  // namespace vdm::inline shell::gtk
