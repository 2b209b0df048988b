#include "formats/settings.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/fs.hpp"
#include "base/json.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace formats {

namespace fs = std::filesystem;

namespace {

constexpr const char* kInstallFolderName = "VeldmoorGame";

// The per-user data home: $XDG_DATA_HOME when it is an absolute path (the
// only form the base-directory rules accept), else $HOME/.local/share.
std::optional<std::string> xdg_data_home() {
  if (auto x = env_text("XDG_DATA_HOME"); x && !x->empty() && (*x)[0] == '/') return x;
  if (auto home = env_text("HOME"); home && !home->empty()) {
    std::string base = *home;
    if (base.back() != '/') base += '/';
    return base + ".local/share";
  }
  return std::nullopt;
}

// A separator goes in unless the base is empty or already ends with one.
std::string join(std::string base, std::string_view name) {
  if (!base.empty() && base.back() != '/') base += '/';
  base += name;
  return base;
}

// The record in declared key order, shared by the file and the reply forms.
nlohmann::ordered_json ordered(const Settings& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["installDir"] = s.installDir;
  j["language"] = s.language ? nlohmann::ordered_json(*s.language) : nullptr;
  j["onPlay"] = s.onPlay;
  j["closeToTray"] = s.closeToTray;
  j["autoUpdate"] = s.autoUpdate;
  j["concurrency"] = s.concurrency;
  j["startWithWindows"] = s.startWithWindows;
  j["lastSeenUpdate"] = s.lastSeenUpdate ? nlohmann::ordered_json(*s.lastSeenUpdate) : nullptr;
  return j;
}

}  // namespace

std::string default_install_dir() {
  // LOCALAPPDATA is honoured as given (an empty value yields the bare name);
  // otherwise the desktop's per-user data home stands in for it.
  if (auto local = env_text("LOCALAPPDATA")) return join(*local, kInstallFolderName);
  if (auto home = xdg_data_home()) return join(*home, kInstallFolderName);
  return join(".", kInstallFolderName);
}

fs::path resolve_data_dir() {
  if (auto v = env_text("VDM_USERDATA")) return fs::path(*v);
  if (auto home = xdg_data_home()) return fs::path(join(*home, config::kIdentifier));
  return fs::path(".");
}

Settings default_settings() {
  Settings s;
  s.installDir = default_install_dir();
  return s;
}

Result<Settings, std::string> parse_settings(const nlohmann::json& value) {
  RecordReader r(value, "struct Settings",
                 {"installDir", "language", "onPlay", "closeToTray", "autoUpdate", "concurrency",
                  "startWithWindows", "lastSeenUpdate"});
  Settings d;  // every default but the folder, which is computed only when missing
  Settings s;
  if (r.find("installDir"))
    s.installDir = r.text("installDir");
  else
    s.installDir = default_install_dir();
  s.language = r.opt_text("language", d.language);
  s.onPlay = r.text_or("onPlay", d.onPlay);
  s.closeToTray = r.boolean_or("closeToTray", d.closeToTray);
  s.autoUpdate = r.boolean_or("autoUpdate", d.autoUpdate);
  s.concurrency = r.u32_or("concurrency", d.concurrency);
  s.startWithWindows = r.boolean_or("startWithWindows", d.startWithWindows);
  s.lastSeenUpdate = r.opt_text("lastSeenUpdate", d.lastSeenUpdate);
  return r.finish(std::move(s));
}

namespace {

constexpr std::string_view kSettingsKeys[] = {"installDir",  "language",         "onPlay",
                                              "closeToTray", "autoUpdate",       "concurrency",
                                              "startWithWindows", "lastSeenUpdate"};

// Only the record's own keys may not repeat; an unknown key is skipped, and
// so is whatever its value holds.
bool settings_may_repeat(std::size_t depth, std::string_view, std::string_view key) {
  if (depth != 1) return true;
  for (auto k : kSettingsKeys)
    if (k == key) return false;
  return true;
}

}  // namespace

Result<Settings, std::string> parse_settings(std::string_view text) {
  auto doc = parse_strict(text, settings_may_repeat);
  if (!doc) return fail(std::move(doc.error()));
  return parse_settings(doc.value());
}

Settings load_settings(const fs::path& path) {
  auto text = read_whole_file(path);
  if (!text) return default_settings();
  auto s = parse_settings(std::string_view(text.value()));
  if (!s) return default_settings();
  return std::move(s.value());
}

// The keys a patch may change, in the order they are applied.
constexpr const char* kPatchKeys[] = {"language",      "onPlay",      "closeToTray",
                                      "autoUpdate",    "concurrency", "startWithWindows",
                                      "lastSeenUpdate"};

Settings apply_settings_patch(const Settings& current, const nlohmann::json& patch) {
  nlohmann::json base = settings_to_json(current);
  if (patch.is_object())
    for (const char* key : kPatchKeys)
      if (auto it = patch.find(key); it != patch.end()) base[key] = *it;
  auto parsed = parse_settings(base);
  Settings next = parsed.ok() ? std::move(parsed).value() : current;
  next.concurrency = next.concurrency == 0 ? 1 : (next.concurrency >= 8 ? 8 : next.concurrency);
  return next;
}

std::string settings_file_text(const Settings& s) { return to_pretty_text(ordered(s)); }

std::string settings_compact_text(const Settings& s) { return to_text(ordered(s)); }

nlohmann::json settings_to_json(const Settings& s) {
  // nlohmann::json keeps its keys sorted, which is the order replies use.
  return nlohmann::json(ordered(s));
}

Settings current_settings(SettingsState& st) {
  std::lock_guard lk(st.mu);
  return st.current;
}

namespace {

// A rename needs only the folder's permission, so it would replace a file the
// player made read-only. Read-only: its owner may not write it (also for root,
// whom the permission bits do not stop), or this user may not.
bool made_read_only(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;  // missing: nothing to keep
  if ((st.st_mode & S_IWUSR) == 0) return true;
  return ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0 && errno == EACCES;
}

std::optional<std::string> write_settings_file(const fs::path& path, const Settings& s) {
  if (made_read_only(path))
    return "settings.json somente leitura, mantido como esta; a mudanca vale ate o launcher "
           "fechar: " +
           path.string();
  fs::path tmp = path;
  tmp.replace_extension("json.tmp");
  auto written = write_replace(path, tmp, settings_file_text(s));
  if (!written) return "falha ao gravar settings.json: " + written.error();
  return std::nullopt;
}

}  // namespace

SettingsSave save_settings(SettingsState& st, Settings s) {
  std::lock_guard save(st.save_mu);
  // A failed write does not undo the change: the launcher keeps working on the
  // new record, the caller tells the player, and the next save tries again.
  SettingsSave r{s, write_settings_file(st.path, s)};
  {
    std::lock_guard lk(st.mu);
    st.current = std::move(s);
  }
  return r;
}

std::string settings_reply_text(const SettingsSave& r) {
  nlohmann::ordered_json j = ordered(r.saved);
  if (r.error) j["saveError"] = *r.error;
  return to_text(j);
}

nlohmann::json settings_reply_json(const SettingsSave& r) {
  nlohmann::json j = settings_to_json(r.saved);
  if (r.error) j["saveError"] = *r.error;
  return j;
}

InstallTarget read_install_target(SettingsState& st) {
  Settings s = current_settings(st);
  return InstallTarget{std::move(s.installDir), s.concurrency};
}

}  // namespace formats
}  // namespace vdm
