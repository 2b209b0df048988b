#include "engine/game_running.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <utility>

#include "base/folder_set.hpp"
#include "base/in_use.hpp"

namespace vdm {
inline namespace engine {
namespace {

// The release file at `key` (the client as the release names it, in its
// subfolder too, or a job's target) as a program the player's game could
// be running, when a plain file stands there beneath the held folder.
// ETXTBSY says only that some process of some user executes it: it counts
// for a process of the player's that hides what it runs (base/in_use).
std::optional<ProgramFile> program_file(FolderCache& folders, const std::string& key) {
  const auto cut = key.rfind('/');
  const std::string dir = cut == std::string::npos ? "" : key.substr(0, cut);
  const std::string name = cut == std::string::npos ? key : key.substr(cut + 1);
  const FolderCache::Folder folder = folders.at(dir);
  struct stat st {};
  if (folder.fd < 0 || ::fstatat(folder.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(st.st_mode))
    return std::nullopt;
  int fd = ::openat(folder.fd, name.c_str(), O_WRONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC);
  const bool busy = fd < 0 && errno == ETXTBSY;
  if (fd >= 0) ::close(fd);
  return ProgramFile{FileId{st.st_dev, st.st_ino}, name, busy};
}

}  // namespace

// Only the player's game stops a run: a client the launcher started that
// still runs, or a program of the player's running one of the files the
// run would replace. Another user's process running the player's client,
// or a viewer holding a shipped file open, keeps the old file through the
// rename and stops nothing.
GameResult<Unit> game_not_running(const Beneath& root, const std::string& exe,
                                  const std::vector<FileEntry>& list,
                                  const std::vector<std::uint32_t>& jobs) {
  const GameError running = game_error(ErrorCode::game_running, "feche o jogo para atualizar");
  if (started_client_runs()) return fail(running);
  FolderCache folders(root);
  std::vector<ProgramFile> files;
  auto add = [&](const std::string& path) {
    if (auto key = release_key(path))
      if (auto file = program_file(folders, *key)) files.push_back(std::move(*file));
  };
  add(exe);
  for (std::uint32_t at : jobs) add(list[at].p);
  if (player_runs_any(files)) return fail(running);
  return ok_status<GameError>();
}

}  // namespace engine
}  // namespace vdm
