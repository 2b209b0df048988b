#include "app/folder_choice.hpp"

#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "app/refusal.hpp"
#include "async/runtime.hpp"
#include "base/folder_trust.hpp"
#include "base/fs.hpp"
#include "base/text.hpp"
#include "engine/tasks.hpp"

namespace vdm {
inline namespace app {

namespace {

nlohmann::json not_done_reply() { return nlohmann::json{{"ok", false}}; }

// The picker may answer with a plain path or a "file:" address; anything else
// (another scheme, a remote host, a broken escape) is not a local folder.
std::optional<std::filesystem::path> local_path_of(const std::string& entry) {
  if (entry.empty()) return std::nullopt;
  if (entry.front() == '/') return std::filesystem::path(entry);
  const std::string lower = utf8_lower(entry.substr(0, 7));
  if (lower != "file://") return std::nullopt;
  std::string rest = entry.substr(7);
  if (rest.rfind("localhost/", 0) == 0) rest.erase(0, 9);
  if (rest.empty() || rest.front() != '/') return std::nullopt;
  if (rest.find_first_of("?#") != std::string::npos) return std::nullopt;
  auto path = percent_decode(rest);
  if (!path) return std::nullopt;
  return std::filesystem::path(*path);
}

// Saves the new folder, forgets what the engine knew of the old one and has
// it looked at afresh. The reply says how many bytes are free where the game
// will go (the nearest folder that exists), for the page to show beside it.
nlohmann::json apply_install_dir(const AppHandle& app, const std::string& dir) {
  Settings s = current_settings(*app->settings);
  s.installDir = dir;
  SettingsSave saved = save_settings(*app->settings, std::move(s));
  auto ctx = app->shared->game_context;
  clear_transfer_state(*ctx);
  spawn_game_check(ctx, false);
  nlohmann::json reply{{"ok", true}, {"settings", settings_reply_json(saved)}};
  if (auto room = free_room(dir)) reply["free"] = room.value().bytes;
  return reply;
}

// Hands the picker's answer to the waiting task exactly once, also when the
// shell drops the callback without calling it (a closed channel: cancelled).
struct PickerAnswer {
  OneShot<std::optional<std::string>> channel;
  ~PickerAnswer() { channel.send(std::nullopt); }
};

asio::awaitable<void> finish_choice(AppHandle app, OneShot<std::optional<std::string>> answer,
                                    std::function<void(nlohmann::json)> done) {
  std::optional<std::string> entry = co_await answer.receive();
  std::optional<std::filesystem::path> picked;
  if (entry) picked = local_path_of(*entry);
  if (!picked) {
    done(not_done_reply());
    co_return;
  }
  // Named, not temporary: GCC 12 destroys a capturing lambda temporary of a
  // co_await expression twice.
  auto decide = [p = *picked]() -> Result<std::filesystem::path, GameError> {
    std::filesystem::path dir = decide_install_dir(p);
    // settings.json holds text: a name that is not UTF-8 would come back
    // changed at the next start and point at a folder that is not there.
    const std::string name = dir.string();
    if (utf8_lossy(name) != name)
      return fail(game_error(ErrorCode::bad_folder_name,
                             "nome de pasta invalido, nao e UTF-8: " + utf8_lossy(name)));
    // Another user's folder, or one others can change, is refused here
    // already, with the reason.
    if (auto trust = install_folder_trust(dir); !trust)
      return fail(folder_error(trust.error()));
    return dir;
  };
  auto decided_job = co_await run_blocking(std::move(decide));
  if (!decided_job.ok()) {
    done(not_done_reply());
    co_return;
  }
  auto& decided = decided_job.value();
  if (!decided) {
    done(refusal_reply(decided.error()));
    co_return;
  }
  // A check or update that started while the picker was open must not have
  // the folder changed under it.
  if (app->shared->game_context->is_busy.load()) {
    done(refusal_reply(Refusal::busy));
    co_return;
  }
  auto apply = [app, dir = decided->string()] { return apply_install_dir(app, dir); };
  auto reply = co_await run_blocking(std::move(apply));
  done(reply.ok() ? std::move(reply).value() : not_done_reply());
}

}  // namespace

std::filesystem::path decide_install_dir(const std::filesystem::path& picked) {
  std::error_code ec;
  std::filesystem::directory_iterator it(picked, ec);
  if (ec) return picked;
  bool any = false;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    any = true;
    const std::string name = utf8_lower(utf8_lossy(it->path().filename().string()));
    if (name == ".vdmlauncher" || name == "otclient.exe") return picked;
  }
  if (!any) return picked;
  return picked / "Veldmoor";
}

void settings_choose_dir(const AppHandle& app, const std::string& title,
                         std::function<void(nlohmann::json)> done) {
  if (app->shared->game_context->is_busy.load()) {
    done(refusal_reply(Refusal::busy));
    return;
  }
  const std::string start = current_settings(*app->settings).installDir;
  auto answer = std::make_shared<PickerAnswer>();
  OneShot<std::optional<std::string>> channel = answer->channel;
  spawn_task(finish_choice(app, channel, std::move(done)));
  app->shell->pick_folder(title, start, [answer](std::optional<std::string> chosen) {
    answer->channel.send(std::move(chosen));
  });
}

nlohmann::json settings_reset_dir(const AppHandle& app) {
  if (app->shared->game_context->is_busy.load()) return not_done_reply();
  return apply_install_dir(app, default_install_dir());
}

}  // namespace app
}  // namespace vdm
