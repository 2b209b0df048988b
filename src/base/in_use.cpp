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

namespace vdm {
inline namespace base {

namespace fs = std::filesystem;

namespace {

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

// Calls visit(id) for every file a maps line names ("start-end perms
// offset major:minor inode path") until it returns true; whether one did.
template <class Visit>
bool any_mapped(const std::string& proc, Visit visit) {
  std::ifstream maps(proc + "/maps");
  std::string line;
  while (std::getline(maps, line)) {
    std::istringstream in(line);
    std::string range, perms, offset, dev;
    unsigned long long inode = 0;
    if (!(in >> range >> perms >> offset >> dev >> inode) || inode == 0) continue;
    unsigned maj = 0, min = 0;
    if (std::sscanf(dev.c_str(), "%x:%x", &maj, &min) == 2 &&
        visit(FileId{::makedev(maj, min), static_cast<ino_t>(inode)}))
      return true;
  }
  return false;
}

bool maps_file(const std::string& proc, const FileId& id) {
  return any_mapped(proc, [&](const FileId& mapped) { return mapped == id; });
}

// Everything the process `dir` (/proc/<pid>) runs, maps or holds open.
void add_files_of(const std::string& dir, std::set<FileId>& out) {
  struct stat st {};
  if (::stat((dir + "/exe").c_str(), &st) == 0) out.insert({st.st_dev, st.st_ino});
  const std::string fd_dir = dir + "/fd";
  if (DIR* d = ::opendir(fd_dir.c_str())) {
    while (dirent* ent = ::readdir(d))
      if (ent->d_name[0] != '.' && ::stat((fd_dir + "/" + ent->d_name).c_str(), &st) == 0)
        out.insert({st.st_dev, st.st_ino});
    ::closedir(d);
  }
  (void)any_mapped(dir, [&](const FileId& mapped) {
    out.insert(mapped);
    return false;
  });
}

// Calls visit("/proc/<pid>") for every process of this user but this one,
// until it returns true; whether one did.
template <class Visit>
bool any_own_process(Visit visit) {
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
    found = visit(dir);
  }
  ::closedir(proc);
  return found;
}

}  // namespace

std::set<FileId> files_in_use() {
  std::set<FileId> out;
  (void)any_own_process([&](const std::string& dir) {
    add_files_of(dir, out);
    return false;
  });
  return out;
}

bool file_in_use(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return false;
  const FileId id{st.st_dev, st.st_ino};
  return any_own_process([&](const std::string& dir) {
    return same_file(dir + "/exe", id) || holds_open(dir, id) || maps_file(dir, id);
  });
}

}  // namespace base
}  // namespace vdm
