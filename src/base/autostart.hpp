// Start at login on a Linux desktop: an XDG autostart entry, a desktop entry
// file in $XDG_CONFIG_HOME/autostart (default ~/.config/autostart) that the
// session starts at login. Present means on, absent means off.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace vdm {
inline namespace base {

struct AutostartEntry {
  std::string file_stem;  // "com.veldmoor.launcher" gives com.veldmoor.launcher.desktop
  std::string name;       // shown by session managers
  std::string comment;
  std::string exec_path;  // the program started at login
  std::vector<std::string> args;
};

// $XDG_CONFIG_HOME/autostart when XDG_CONFIG_HOME is an absolute path, else
// $HOME/.config/autostart; empty when neither can be resolved.
std::filesystem::path autostart_dir();

// The running executable (its resolved path), for the entry's Exec line.
std::string current_executable();

// One argument as the Exec key wants it: quoted when it holds a reserved
// character, with the quoting escapes, "%" doubled for the field codes.
std::string desktop_exec_arg(const std::string& arg);

// The entry file's whole text.
std::string autostart_entry_text(const AutostartEntry& entry);

class Autostart {
 public:
  Autostart(AutostartEntry entry, std::filesystem::path dir);
  // Writes the entry (through a temporary file) or removes it.
  Status<std::string> set_enabled(bool enabled) const;
  std::filesystem::path entry_path() const;

 private:
  AutostartEntry entry_;
  std::filesystem::path dir_;
};

}  // namespace base
}  // namespace vdm
