#include "app/game_play.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <optional>
#include <system_error>
#include <thread>

#include "app/refusal.hpp"
#include "async/runtime.hpp"
#include "base/beneath.hpp"
#include "base/folder_hold.hpp"
#include "base/folder_trust.hpp"
#include "engine/tasks.hpp"
#include "formats/formats.hpp"

namespace vdm {
inline namespace app {

namespace {

// Puts the main window away as onPlay says. Runs before the client's watcher
// exists, so a client that ends at once still finds hidden_by_play set and
// brings the window back.
void act_on_play(const AppHandle& app, std::chrono::milliseconds exit_delay) {
  Shell& shell = *app->shell;
  if (!shell.has_main_window()) return;
  const std::string on_play = current_settings(*app->settings).onPlay;
  if (on_play == "minimize") {
    app->shared->hidden_by_play.store(true);
    shell.window_minimize();
  } else if (on_play == "tray") {
    app->shared->hidden_by_play.store(true);
    shell.window_hide();
  } else if (on_play == "close") {
    app->shared->quitting.store(true);
    exit_after_delay(app, exit_delay);
  }
}

void start_watcher(ChildProcess child, const AppHandle& app) {
  try {
    std::thread(watch_game_exit, child, app).detach();
  } catch (const std::system_error&) {
    // No thread to be had: the client is running and counted, so someone
    // must still see it end or the launcher would think it runs for ever.
    Runtime::global().post_blocking([child, app] { watch_game_exit(child, app); });
  }
}

// The client exactly as Play starts it: the install folder opened once and
// judged again on that descriptor (a "ready" check earlier vouches for
// nothing now), the index read beneath it, and the client's file opened
// beneath it without following a link, itself and every folder on its way
// this user's and writable by nobody else.
struct OpenedClient {
  std::optional<Beneath> folder;  // the install folder: the client's working folder
  int fd = -1;                    // the client's file, the one exec'd
  Installed index;                // installed.json as read beneath `folder`
  std::filesystem::path shown;    // its path, the client's argv[0]
  ~OpenedClient() {
    if (fd >= 0) ::close(fd);
  }
};

nlohmann::json untrusted_reply(const Untrusted& u) { return refusal_reply(folder_error(u)); }

// Fills `client` or gives the refusal.
std::optional<nlohmann::json> open_client(const std::filesystem::path& dir, OpenedClient& client) {
  // The path as it resolves, links and all: once every link and folder on
  // the way is root's or ours, the system's resolution below ends there too.
  if (auto path = install_folder_trust(dir); !path) return untrusted_reply(path.error());
  auto root = Beneath::open(dir, {.create = false, .trust = false});
  if (!root) {
    if (root.error().err == ENOENT) return refusal_reply(Refusal::missing_exe);
    return refusal_reply(folder_error(root.error()));
  }
  if (auto trusted = trust_install_folder(*root); !trusted)
    return refusal_reply(folder_error(trusted.error()));
  client.index = load_installed(*root);
  if (!client.index.exe) return refusal_reply(Refusal::missing_exe);
  auto key = release_key(*client.index.exe);
  if (!key) return refusal_reply(Refusal::missing_exe);

  // Folder by folder, so the refusal names the one at fault.
  int at = ::fcntl(root->fd(), F_DUPFD_CLOEXEC, 0);
  std::filesystem::path shown = dir;
  std::string rest = *key;
  for (auto cut = rest.find('/'); at >= 0 && cut != std::string::npos; cut = rest.find('/')) {
    const std::string name = rest.substr(0, cut);
    rest.erase(0, cut + 1);
    shown /= name;
    int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(at);
    at = next;
    if (at >= 0)
      if (auto fault = untrusted_folder(at, shown)) {
        ::close(at);
        return untrusted_reply(std::move(*fault));
      }
  }
  if (at < 0) return refusal_reply(Refusal::missing_exe);
  shown /= rest;
  client.fd = ::openat(at, rest.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(at);
  if (client.fd < 0) return refusal_reply(Refusal::missing_exe);
  struct stat st {};
  if (::fstat(client.fd, &st) != 0) return refusal_reply(Refusal::missing_exe);
  if (st.st_uid != ::geteuid()) return untrusted_reply({TrustFault::foreign, foreign_text(shown)});
  if (others_can_write(client.fd, st))
    return untrusted_reply({TrustFault::writable, writable_text(shown)});
  client.folder = std::move(*root);
  client.shown = std::move(shown);
  return std::nullopt;
}

asio::awaitable<void> exit_later(AppHandle app, std::chrono::milliseconds delay) {
  co_await sleep_for(delay);
  app->shell->exit_app(0);
}

}  // namespace

void emit_game_running(const AppHandle& app, bool running) {
  app->shell->emit("game:running", nlohmann::json(running));
}

nlohmann::json game_play(const AppHandle& app, const std::vector<std::string>& extra,
                         std::chrono::milliseconds exit_delay) {
  Shared& shared = *app->shared;
  GameContext& ctx = *shared.game_context;

  if (game_status(ctx) != GameStatus::ready) return refusal_reply(Refusal::not_ready);
  for (const auto& arg : extra)
    if (!valid_extra_arg(arg)) return refusal_reply(Refusal::bad_args);

  OpenedClient client;
  if (auto refused = open_client(ctx.install_target().install_dir, client)) return *refused;
  // Releases carry no file modes: the client the index names is the one file
  // that has to be executable, so it is made so before it starts.
  make_executable(client.fd);

  std::vector<std::string> argv = client.index.args;
  argv.insert(argv.end(), extra.begin(), extra.end());
  std::error_code ec;
  const std::filesystem::path argv0 = std::filesystem::absolute(client.shown, ec);
  auto child = start_opened_program(client.fd, (ec ? client.shown : argv0).string(), argv,
                                    client.folder->fd());
  if (!child.ok()) return refusal_reply(child.error());

  shared.running_clients.fetch_add(1);
  emit_game_running(app, true);
  act_on_play(app, exit_delay);
  start_watcher(*child, app);
  return nlohmann::json{{"ok", true}};
}

void watch_game_exit(ChildProcess child, AppHandle app) {
  (void)child.wait();
  Shared& shared = *app->shared;
  if (shared.running_clients.fetch_sub(1) != 1) return;
  emit_game_running(app, false);
  if (shared.hidden_by_play.exchange(false)) show_main_window(*app->shell);
  spawn_game_check(shared.game_context, true);
}

void exit_after_delay(const AppHandle& app, std::chrono::milliseconds delay) {
  spawn_task(exit_later(app, delay));
}

}  // namespace app
}  // namespace vdm
