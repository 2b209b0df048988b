#include "base/in_use.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

namespace vdm::inline base {

namespace fs = std::filesystem;

namespace {

struct FileId {
  dev_t dev;
  ino_t ino;
};

bool same_file(const std::string& proc_link, const FileId& id) {
  struct stat st {};
  return ::stat(proc_link.c_str(), &st) == 0 && st.st_dev == id.dev && st.st_ino == id.ino;
}

bool holds_open(const std::string& proc, const FileId& id) {
  const std::string fd_dir = proc + "/fd";
  DIR* d = ::opendir(fd_dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent* ent = ::readdir(d)) {
    if (ent->d_name[0] == '.') continue;
    if (same_file(fd_dir + "/" + ent->d_name, id)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// A maps line: "start-end perms offset major:minor inode path".
bool maps_file(const std::string& proc, const FileId& id) {
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    if (!(in >> range >> perms >> offset >> dev >> inode) || inode != id.ino) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(dev.c_str(), "%x:%x", &maj, &min) == 2 && ::makedev(maj, min) == id.dev)
      return true;
  }
  return false;
}

}  // namespace

bool file_in_use(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const FileId id{st.st_dev, st.st_ino};
  const uid_t me = ::getuid();
  const pid_t self = ::getpid();
  DIR* proc = ::opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    dirent* ent = ::readdir(proc);
    if (!ent) break;
    char* end = nullptr;
    long pid = std::strtol(ent->d_name, &end, 10);
    if (*end != '\0' || pid <= 0 || pid == self) continue;
    const std::string dir = std::string("/proc/") + ent->d_name;
    struct stat owner {};
    if (::stat(dir.c_str(), &owner) != 0 || owner.st_uid != me) continue;
    found = same_file(dir + "/exe", id) || holds_open(dir, id) || maps_file(dir, id);
  }
  ::closedir(proc);
  return found;
}

}  // namespace vdm::inline base
