// A program the launcher starts, in miniature, that tells which descriptors it
// was given:
//   fd_probe list OUT     writes them to OUT ("0 1 2"), through a rename
//   fd_probe ANYTHING...  (an installer's arguments) writes them to "fds"
//                         beside the program
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/process.hpp"

namespace {

std::vector<long> open_descriptors() {
  std::vector<long> out;
  DIR* d = opendir("/proc/self/fd");
  if (!d) return out;
  const int own = dirfd(d);
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end != e->d_name && *end == '\0' && fd != own) out.push_back(fd);
  }
  closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

int write_list(const std::filesystem::path& out) {
  std::string text;
  for (long fd : open_descriptors()) text += (text.empty() ? "" : " ") + std::to_string(fd);
  const auto tmp = out.string() + ".tmp";
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    if (!f) return 1;
  }
  std::filesystem::rename(tmp, out);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "list" && argc == 3) return write_list(argv[2]);
  return write_list(std::filesystem::absolute(argv[0]).parent_path() / "fds");
}
