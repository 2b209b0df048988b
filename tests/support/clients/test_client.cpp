// A stand-in game client for the launcher's tests. It records how it was
// started and, when given "--vdm-hold=NAME", stays running while the file NAME
// exists in its working folder.
//
// Record: "started-<pid>.txt" in the working folder, one argument per line
// (argv[1] onwards). Before it, "fds-<pid>.txt": the descriptors it was
// started with, in ascending order, separated by spaces.
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

void record_descriptors() {
  std::vector<int> fds;
  if (DIR* d = opendir("/proc/self/fd")) {
    while (const dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::stoi(e->d_name);
      if (fd != dirfd(d)) fds.push_back(fd);
    }
    closedir(d);
  }
  std::sort(fds.begin(), fds.end());
  std::ofstream out("fds-" + std::to_string(getpid()) + ".txt", std::ios::binary);
  for (std::size_t i = 0; i < fds.size(); ++i) out << (i ? " " : "") << fds[i];
}

}  // namespace

int main(int argc, char** argv) {
  record_descriptors();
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
