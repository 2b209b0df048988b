// The launcher's process entry; launcher_main ends the process.
#include <string>
#include <vector>

#include "app/app.hpp"
#include "shell/gtk/gtk_desktop.hpp"

int main(int argc, char** argv) {
  vdm::gtk::prepare_web_view_environment();
  vdm::launcher_main(vdm::gtk::make_gtk_desktop(), std::vector<std::string>(argv, argv + argc));
}
