// A stand-in game client for the launcher's tests. It records how it was
// started and, when given "--vdm-hold=NAME", stays running while the file NAME
// exists in its working folder.
//
// Record: "started-<pid>.txt" in the working folder, one argument per line
// (argv[1] onwards).
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

int main(int argc, char** argv) {
  std::string hold;
  const std::string tmp = "started-" + std::to_string(getpid()) + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary);
    for (int i = 1; i < argc; ++i) {
      std::string a = argv[i];
      out << a << '\n';
      if (a.rfind("--vdm-hold=", 0) == 0) hold = a.substr(11);
    }
  }
  // Renamed into place so a reader never sees half a record.
  std::filesystem::rename(tmp, "started-" + std::to_string(getpid()) + ".txt");
  while (!hold.empty() && std::filesystem::exists(hold))
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return 0;
}
