// The launcher's process entry.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/gtk/gtk_desktop.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  return vdm::launcher_main(vdm::gtk::make_gtk_desktop(), std::move(args));
}
