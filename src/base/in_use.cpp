#include "base/in_use.hpp"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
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

// The first line of a small /proc file, without its line end.
std::string first_line(const std::string& path) {
  std::ifstream in(path);
  std::string line;
  std::getline(in, line);
  return line;
}

// The real uid of the process `dir` (/proc/<pid>), from its status: the
// owner of its /proc files is root for a process that is not dumpable.
bool real_uid_is(const std::string& dir, uid_t uid) {
  std::ifstream status(dir + "/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("Uid:", 0) == 0) {
      char* end = nullptr;
      const unsigned long real = std::strtoul(line.c_str() + 4, &end, 10);
      return end != line.c_str() + 4 && real == uid;
    }
  return false;
}

// A process's name (/proc/<pid>/comm) is the first 15 bytes of the name of
// the file it executed, or of its script.
constexpr std::size_t kNameBytes = 15;
std::string as_process_name(const std::string& file_name) {
  return file_name.substr(0, kNameBytes);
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
    if (!real_uid_is(dir, me)) continue;
    found = visit(dir);
  }
  ::closedir(proc);
  return found;
}

// The files of player_runs_any, found by id and by the name a program
// running one goes by (thousands of files, hundreds of processes).
struct ProgramLookup {
  std::set<FileId> ids;
  std::multimap<std::string, const ProgramFile*> by_name;
  explicit ProgramLookup(const std::vector<ProgramFile>& files) {
    for (const ProgramFile& f : files) {
      ids.insert(f.id);
      by_name.emplace(as_process_name(f.name), &f);
    }
  }
};

// Whether the process `dir` runs one of the files (see player_runs_any).
bool runs_one_of(const std::string& dir, const ProgramLookup& files) {
  struct stat exe {};
  const bool seen = ::stat((dir + "/exe").c_str(), &exe) == 0;
  if (seen && files.ids.contains({exe.st_dev, exe.st_ino})) return true;
  // Not dumpable: its executable, maps and descriptors are closed to us.
  const bool hidden = !seen && (errno == EACCES || errno == EPERM);
  auto [from, to] = files.by_name.equal_range(first_line(dir + "/comm"));
  for (auto at = from; at != to; ++at) {
    const ProgramFile& f = *at->second;
    if (hidden ? f.text_busy : holds_open(dir, f.id) || maps_file(dir, f.id)) return true;
  }
  return false;
}

std::mutex& started_mu() {
  static std::mutex mu;
  return mu;
}
std::set<pid_t>& started() {
  static std::set<pid_t> pids;
  return pids;
}

}  // namespace

bool player_runs_any(const std::vector<ProgramFile>& files) {
  if (files.empty()) return false;
  const ProgramLookup lookup(files);
  return any_own_process([&](const std::string& dir) { return runs_one_of(dir, lookup); });
}

void note_started_client(pid_t pid) {
  std::lock_guard lk(started_mu());
  started().insert(pid);
}

void note_reaped(pid_t pid) {
  std::lock_guard lk(started_mu());
  started().erase(pid);
}

bool started_client_runs() {
  std::lock_guard lk(started_mu());
  return !started().empty();
}

}  // namespace base
}  // namespace vdm
