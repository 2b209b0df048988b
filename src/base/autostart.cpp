/*
 * Builds and writes the XDG autostart desktop entry. autostart_dir picks the folder from the
 * environment. Each Exec argument is escaped twice: desktop_exec_arg applies the Exec quoting
 * rules, then entry_value applies the string-key escapes over the whole line.
 * Autostart::set_enabled writes the assembled text through a temporary file beside the target, or
 * removes the file to turn autostart off.
 */
#include "base/autostart.hpp"

#include <unistd.h>

#include <system_error>

#include "base/fs.hpp"

namespace vdm {
inline namespace base {
namespace fs = std::filesystem;

fs::path autostart_dir() {
  auto config = env_text("XDG_CONFIG_HOME");
  // XDG_CONFIG_HOME counts only when it is absolute; an empty or relative value falls through to
  // HOME, and an empty result makes set_enabled fail.
  if (config && !config->empty() && (*config)[0] == '/') return fs::path(*config) / "autostart";
  auto home = env_text("HOME");
  if (home && !home->empty()) return fs::path(*home) / ".config" / "autostart";
  return {};
}

std::string current_executable() {
  std::error_code ec;
  // On failure the empty string leaves exec_path unknown, and set_enabled then refuses to enable.
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string desktop_exec_arg(const std::string& arg) {
  static constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  // An empty argument is quoted so it still counts as one argument; for example, "my game" becomes
  // "\"my game\"", while "50%" stays unquoted as "50%%".
  bool quote = arg.empty() || arg.find_first_of(kReserved) != std::string::npos;
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      out += "%%";
      continue;
    }
    // Inside quotes only these four characters take a backslash; a "%" is doubled whether or not
    // the argument is quoted.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

namespace {

// A value of a desktop entry's string key: backslash, newline, tab and
// carriage return written as escapes so the value stays on its line.
std::string entry_value(const std::string& v) {
  std::string out;
  for (char c : v) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string autostart_entry_text(const AutostartEntry& e) {
  std::string exec = desktop_exec_arg(e.exec_path);
  for (const auto& a : e.args) exec += " " + desktop_exec_arg(a);
  std::string t = "[Desktop Entry]\n";
  t += "Type=Application\n";
  t += "Name=" + entry_value(e.name) + "\n";
  if (!e.comment.empty()) t += "Comment=" + entry_value(e.comment) + "\n";
  // The quoted Exec line is escaped again as a string value, so a path a\b becomes "a\\b" here and
  // "a\\\\b" in the file.
  t += "Exec=" + entry_value(exec) + "\n";
  t += "Terminal=false\n";
  t += "X-GNOME-Autostart-enabled=true\n";
  return t;
}

Autostart::Autostart(AutostartEntry entry, fs::path dir)
    : entry_(std::move(entry)), dir_(std::move(dir)) {}

fs::path Autostart::entry_path() const { return dir_ / (entry_.file_stem + ".desktop"); }

Status<std::string> Autostart::set_enabled(bool enabled) const {
  // An empty dir_ is what autostart_dir gives when neither variable resolves.
  if (dir_.empty()) return fail(std::string("no autostart folder (HOME unset)"));
  std::error_code ec;
  fs::path target = entry_path();
  if (!enabled) {
    // Removing an absent file sets no error, so disabling twice succeeds.
    fs::remove(target, ec);
    if (ec) return fail(error_text(ec));
    return ok_status<std::string>();
  }
  if (entry_.exec_path.empty()) return fail(std::string("the launcher's own path is unknown"));
  fs::create_directories(dir_, ec);
  if (ec) return fail(error_text(ec));
  fs::path tmp = target;
  tmp += ".tmp";
  return write_replace(target, tmp, autostart_entry_text(entry_));
}

}  // namespace base
}  // namespace vdm
