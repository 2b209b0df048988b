#include "shell/gtk/gtk_desktop.hpp"

#include <cstdlib>
#include <string>

#include "base/process.hpp"
#include "shell/desktop_core.hpp"
#include "shell/gtk/gtk_backend.hpp"

namespace vdm {
inline namespace shell {
namespace gtk {

// The web view's processes take the launcher's environment whole, so what
// they should run with is set here, before the toolkit starts. The launcher's
// own malloc read its settings at exec and is not affected, nor is any program
// it starts itself (the game client, the installer, the opener's handler:
// base/process). A value the user set stays.
void prepare_web_view_environment() {
  // The web process paints the page's fade-ins and progress fills through
  // buffers of megabytes. glibc's malloc raises its mmap threshold to the size
  // of each such buffer freed, so the later ones come from the heap and stay
  // there: about 6 MiB of idle heap after the first second. A fixed threshold
  // hands them back when freed.
  const char* tunables = "GLIBC_TUNABLES";
  const char* found = std::getenv(tunables);
  std::string value = found ? found : "";
  if (value.find("glibc.malloc.mmap_threshold") == std::string::npos) {
    if (!value.empty()) value += ':';
    set_env_for_toolkit_helpers(tunables, value + "glibc.malloc.mmap_threshold=131072");
  }
  // The page is drawn without compositing, on the processor, so neither the
  // toolkit's GL nor the DMA-BUF renderer has anything to do. Both still load
  // and start the GL driver in the launcher's process at start: without them
  // it starts about 200 ms sooner and keeps about 2 MiB less heap, and the
  // shared-memory path they fall back to is the one drawing used anyway.
  // The page's scripts draw views from small records and never run long:
  // JavaScriptCore's JIT has nothing to gain there, yet its compilers and
  // their code take about 4.5 MiB of the web process (the optimising tier
  // alone 2.7 MiB, paged in for a text lookup seconds after start), and the
  // interpreter draws the page as soon. No page memory is then executable.
  struct Default {
    const char* name;
    const char* value;
  };
  for (const Default& d :
       {Default{"GDK_GL", "disable"}, Default{"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
        Default{"JSC_useJIT", "false"}})
    if (!std::getenv(d.name)) set_env_for_toolkit_helpers(d.name, d.value);
}

std::shared_ptr<Desktop> make_gtk_desktop() {
  return std::make_shared<DesktopCore>(std::make_shared<GtkBackend>());
}

}  // namespace gtk
}  // namespace shell
}  // namespace vdm
