// Whether the player's game runs: a game client this process started that
// has not ended yet, or a program of this user (its real uid) that runs one
// of the release's files. Nobody else's processes count: another user may
// run the player's client (its home is often readable), but a file is
// replaced by a rename, so such a process keeps the old file and stops no
// update. Nor does a program of the player's that only holds a release file
// open (a viewer on a shipped manual): the rename does not disturb it either.
#pragma once

#include <sys/types.h>

#include <compare>
#include <filesystem>
#include <string>
#include <vector>

namespace vdm {
inline namespace base {

// A file as the system names it.
struct FileId {
  dev_t dev = 0;
  ino_t ino = 0;
  auto operator<=>(const FileId&) const = default;
};

// A release file that a running game could be.
struct ProgramFile {
  FileId id;               // the file as it is now
  std::string name;        // its last path component: a program running it is named so
  bool text_busy = false;  // opening it for writing gave ETXTBSY: some user's process executes it
};

// Whether a program of this user, not this process, runs one of `files`:
// has it as its executable; or, named after it, holds it open or maps it (a
// script's interpreter, a loader); or, when it hides what it runs (not
// dumpable, as a program only executable by us is), is named after a file
// that is being executed. One pass over /proc.
bool player_runs_any(const std::vector<ProgramFile>& files);

// Game clients this process started: noted when started, forgotten when
// reaped (so a pid is never taken for another process's).
void note_started_client(pid_t pid);
void note_reaped(pid_t pid);
// Whether one of them has not been reaped yet.
bool started_client_runs();

}  // namespace base
}  // namespace vdm
