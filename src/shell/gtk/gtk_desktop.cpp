#include "shell/gtk/gtk_desktop.hpp"

#include <cstdlib>
#include <string>

#include "base/process.hpp"
#include "shell/desktop_core.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm::inline shell::gtk {

// The web process paints the page's fade-ins and progress fills through
// buffers of megabytes. glibc's malloc raises its mmap threshold to the size
// of each such buffer freed, so the later ones come from the heap and stay
// there: about 6 MiB of idle heap after the first second. A fixed threshold
// hands them back when freed. The web view's processes take the launcher's
// environment whole; the launcher's own malloc read its settings at exec and
// is not affected, nor is any program it starts itself (the game client, the
// installer, the opener's handler: base/process). A threshold the user set
// stays.
void prepare_web_view_environment() {
  const char* name = "GLIBC_TUNABLES";
  const char* found = std::getenv(name);
  std::string value = found ? found : "";
  if (value.find("glibc.malloc.mmap_threshold") != std::string::npos) return;
  if (!value.empty()) value += ':';
  set_env_for_toolkit_helpers(name, value + "glibc.malloc.mmap_threshold=131072");
}

std::shared_ptr<Desktop> make_gtk_desktop() {
  return std::make_shared<DesktopCore>(std::make_shared<GtkBackend>());
}

}  // namespace vdm::inline shell::gtk
