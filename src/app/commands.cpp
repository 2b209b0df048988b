#include "app/commands.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>
#include <utility>

#include "app/folder_choice.hpp"
#include "app/game_play.hpp"
#include "app/refusal.hpp"
#include "app/startup_task.hpp"
#include "async/runtime.hpp"
#include "base/folder_hold.hpp"
#include "base/json.hpp"
#include "base/text.hpp"
#include "engine/tasks.hpp"
#include "formats/formats.hpp"
#include "formats/command_args.hpp"
#include "services/content_feed.hpp"
#include "services/self_update.hpp"
#include "services/world_status.hpp"
#include "vdm/config.hpp"

namespace vdm {
inline namespace app {

namespace {

using json = nlohmann::json;

// One call: its name, its arguments object and the way back to the page.
struct Call {
  const AppHandle& app;
  std::string_view name;
  const json& args;
  ReplyFn& reply;

  Shared& shared() const { return *app->shared; }
  GameContext& game() const { return *app->shared->game_context; }

  void answer(const json& value) const { reply(CommandReply(to_text(value))); }
  void answer_text(std::string text) const { reply(CommandReply(std::move(text))); }
  void reject(std::string text) const { reply(fail(std::move(text))); }

  // The argument `key`, or none when the object lacks it.
  const json* arg(std::string_view key) const { return find_arg(args, key); }

  // A required argument of any JSON type; rejects the call when it is absent.
  const json* required(std::string_view key) const {
    const json* v = arg(key);
    if (!v) reject(missing_argument_text(name, key));
    return v;
  }

  void reject_type(std::string_view key, const std::string& why) const {
    reject(invalid_argument_text(name, key, why));
  }
};

// Replies from a task: the reply function moves into the task with it.
std::shared_ptr<ReplyFn> keep(ReplyFn& reply) {
  return std::make_shared<ReplyFn>(std::move(reply));
}

void reply_json(ReplyFn& reply, const json& value) { reply(CommandReply(to_text(value))); }

// --- the page's start-up data ---------------------------------------------

void cmd_init(const Call& c) {
  json self;
  {
    std::lock_guard lk(c.shared().self_update.self_state_mu);
    self = c.shared().self_update.self_state;
  }
  c.answer(json{{"game", game_state_copy(c.game())},
                {"running", c.shared().running_clients.load() != 0},
                {"self", std::move(self)},
                {"settings", settings_to_json(current_settings(*c.app->settings))},
                {"version", config::kVersion}});
}

// --- content and world status ---------------------------------------------

// A command that answers from a task once `work` is done; `app` keeps the
// records `work` refers to alive until then.
asio::awaitable<void> reply_when_done([[maybe_unused]] AppHandle app,
                                      std::shared_ptr<ReplyFn> reply, asio::awaitable<json> work) {
  json value = co_await std::move(work);
  reply_json(*reply, value);
}

LastContent last_content_of(Shared& sh) { return LastContent{sh.last_content_mu, sh.last_content}; }

void cmd_content_get(const Call& c) {
  Shared& sh = c.shared();
  spawn_task(reply_when_done(c.app, keep(c.reply),
                             content_get(sh.data_dir, sh.http_client, last_content_of(sh))));
}

void cmd_content_set(const Call& c) {
  const json* content = c.required("content");
  if (!content) return;
  {
    std::lock_guard lk(c.shared().last_content_mu);
    c.shared().last_content = *content;
  }
  c.answer(nullptr);
}

// GCC 12 destroys brace-initialised temporaries (aggregates, capturing
// lambdas, "= {}" default arguments) of a co_await expression twice, so every
// such argument here is a named local.
asio::awaitable<json> world_status_json(AppHandle app) {
  Shared& sh = *app->shared;
  LastContent last = last_content_of(sh);
  WorldStatusOptions options;
  StatusReply status = co_await fetch_status(last, sh.http_client, options);
  co_return status.to_json();
}

void cmd_status_get(const Call& c) {
  spawn_task(reply_when_done(c.app, keep(c.reply), world_status_json(c.app)));
}

// --- the game engine --------------------------------------------------------

void cmd_game_check(const Call& c) {
  spawn_game_check(c.shared().game_context, false);
  c.answer(nullptr);
}

void cmd_game_update(const Call& c) {
  spawn_task(update_task(c.shared().game_context));
  c.answer(nullptr);
}

void cmd_game_pause(const Call& c) {
  c.game().pause_requested->store(true);
  c.answer(nullptr);
}

void cmd_game_repair(const Call& c) {
  spawn_task(repair_task(c.shared().game_context));
  c.answer(nullptr);
}

void cmd_game_play(const Call& c) {
  auto extra = read_play_args(c.args);
  if (!extra.ok()) return c.reject_type("args", extra.error());
  c.answer(game_play(c.app, extra.value()));
}

void cmd_game_open_dir(const Call& c) {
  const std::filesystem::path dir = current_settings(*c.app->settings).installDir;
  // Made when missing and judged like every check does; a folder that is
  // not safely this user's is not handed to the file manager, and the page
  // is told why.
  auto hold = FolderHold::take(dir, true);
  if (!hold) return c.answer(refusal_reply(folder_error(hold.error())));
  std::error_code ec;
  std::filesystem::path shown = std::filesystem::absolute(dir, ec);
  (void)c.app->shell->open_path((ec ? dir : shown).string());
  c.answer(nullptr);
}

// --- settings -------------------------------------------------------------

void cmd_settings_set(const Call& c) {
  const json* patch = c.required("patch");
  if (!patch) return;
  SettingsState& st = *c.app->settings;
  const Settings current = current_settings(st);
  Settings next = apply_settings_patch(current, *patch);
  if (next.startWithWindows != current.startWithWindows)
    (void)c.app->shell->set_autostart(next.startWithWindows);
  c.answer_text(settings_reply_text(save_settings(st, std::move(next))));
}

void cmd_settings_choose_dir(const Call& c) {
  auto title = read_picker_title(c.args);
  if (!title.ok()) return c.reject_type("title", title.error());
  auto reply = keep(c.reply);
  settings_choose_dir(c.app, title.value().value_or(kFolderPickerTitle),
                      [reply](json r) { reply_json(*reply, r); });
}

void cmd_settings_reset_dir(const Call& c) { c.answer(settings_reset_dir(c.app)); }

// --- the launcher's own update ----------------------------------------------

void cmd_self_check(const Call& c) {
  spawn_task(self_check_task(self_update_of(c.app), c.app->shell));
  c.answer(nullptr);
}

void cmd_self_install(const Call& c) {
  c.shared().quitting.store(true);
  c.game().pause_requested->store(true);
  std::optional<PendingUpdate> pending;
  {
    std::lock_guard lk(c.shared().self_update.pending_mu);
    pending.swap(c.shared().self_update.pending_update);
  }
  if (!pending) return c.answer(nullptr);
  auto installed = install_update(*pending, start_installer_process);
  if (installed.ok()) {
    // The installer runs and replaces this launcher: end now, unanswered.
    c.app->shell->exit_app(0);
    return;
  }
  // The package is gone either way; the next launcher check fetches it again.
  set_self_state(c.shared().self_update, *c.app->shell,
                 json{{"error", installed.error()}, {"status", SelfStatus::error}});
  c.answer(nullptr);
}

// --- the window and the browser ---------------------------------------------

void cmd_win_minimize(const Call& c) {
  if (c.app->shell->has_main_window()) c.app->shell->window_minimize();
  c.answer(nullptr);
}

void cmd_win_close(const Call& c) {
  if (c.app->shell->has_main_window()) c.app->shell->window_close();
  c.answer(nullptr);
}

void cmd_open_external(const Call& c) {
  const json* url = c.required("url");
  if (!url) return;
  auto text = read_text(*url);
  if (!text.ok()) return c.reject_type("url", text.error());
  if (is_web_address(*text)) (void)c.app->shell->open_url(*text);
  c.answer(nullptr);
}

struct Command {
  std::string_view name;
  void (*run)(const Call&);
};

constexpr Command kCommands[] = {
    {"init", cmd_init},
    {"content_get", cmd_content_get},
    {"content_set", cmd_content_set},
    {"status_get", cmd_status_get},
    {"game_check", cmd_game_check},
    {"game_update", cmd_game_update},
    {"game_pause", cmd_game_pause},
    {"game_repair", cmd_game_repair},
    {"game_play", cmd_game_play},
    {"game_open_dir", cmd_game_open_dir},
    {"settings_set", cmd_settings_set},
    {"settings_choose_dir", cmd_settings_choose_dir},
    {"settings_reset_dir", cmd_settings_reset_dir},
    {"self_check", cmd_self_check},
    {"self_install", cmd_self_install},
    {"win_minimize", cmd_win_minimize},
    {"win_close", cmd_win_close},
    {"open_external", cmd_open_external},
};

}  // namespace

std::string unknown_command_text(std::string_view cmd) {
  return "command " + std::string(cmd) + " not found";
}

bool invoke_handler(const AppHandle& app, std::string_view cmd, const nlohmann::json& args,
                    ReplyFn reply) {
  for (const Command& command : kCommands) {
    if (command.name != cmd) continue;
    command.run(Call{app, cmd, args, reply});
    return true;
  }
  return false;
}

}  // namespace app
}  // namespace vdm
