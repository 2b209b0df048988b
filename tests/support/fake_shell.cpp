/*
 * Records each Shell call the launcher makes and wakes every waiter after each record, so a test
 * can block in wait_until until a predicate over the recordings holds. Events go to the
 * RecordingSink. Window operations, exits, URLs, paths, autostart toggles and picker calls go into
 * vectors guarded by one mutex, and the getters return copies of them. A folder picker is answered
 * from a queue, cancelled when the queue is empty, or held until release_picker. make_test_app
 * wires a FakeShell into a full App whose GameContext has shortened timings.
 */
#include "support/fake_shell.hpp"

#include <algorithm>
#include <stdexcept>
#include <thread>

namespace vdm::test {

// Called after mu_ is released in every recording method, so woken waiters can take the lock at
// once and re-check their predicates.
void FakeShell::note() { cv_.notify_all(); }

void FakeShell::emit(std::string_view name, const nlohmann::json& payload) {
  sink_.emit(name, payload);
  note();
}

// The delay is read under the lock, but the sleep runs unlocked so other calls and records go on
// meanwhile; the flag is read after the sleep, so a set_main_window made during the delay is seen.
bool FakeShell::has_main_window() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lk(mu_);
    delay = window_query_delay_;
  }
  if (delay.count() > 0) std::this_thread::sleep_for(delay);
  std::lock_guard lk(mu_);
  return main_window_;
}

void FakeShell::set_window_query_delay(std::chrono::milliseconds d) {
  std::lock_guard lk(mu_);
  window_query_delay_ = d;
}

// Expands to one recording method per window operation: append the label to ops_ under the lock,
// then wake waiters.
#define VDM_FAKE_WINDOW_OP(fn, label) \
  void FakeShell::fn() {              \
    {                                 \
      std::lock_guard lk(mu_);        \
      ops_.push_back(label);          \
    }                                 \
    note();                           \
  }
VDM_FAKE_WINDOW_OP(window_unminimize, "unminimize")
VDM_FAKE_WINDOW_OP(window_show, "show")
VDM_FAKE_WINDOW_OP(window_focus, "focus")
VDM_FAKE_WINDOW_OP(window_minimize, "minimize")
VDM_FAKE_WINDOW_OP(window_hide, "hide")
VDM_FAKE_WINDOW_OP(window_close, "close")
#undef VDM_FAKE_WINDOW_OP

void FakeShell::exit_app(int code) {
  {
    std::lock_guard lk(mu_);
    exits_.push_back(code);
  }
  note();
}

// Returns true without opening anything; the call only leaves a record.
bool FakeShell::open_url(const std::string& url) {
  {
    std::lock_guard lk(mu_);
    urls_.push_back(url);
  }
  note();
  return true;
}

bool FakeShell::open_path(const std::string& path) {
  {
    std::lock_guard lk(mu_);
    paths_.push_back(path);
  }
  note();
  return true;
}

void FakeShell::pick_folder(const std::string& title, const std::string& start_dir,
                            std::function<void(std::optional<std::string>)> done) {
  // Stays empty in the held case, so no callback runs now.
  std::optional<PickerAnswer> answer;
  {
    std::lock_guard lk(mu_);
    picker_calls_.push_back({title, start_dir});
    // A hold covers one call only: the flag is cleared and the next call goes back to the queue.
    // The callback waits in held_ for release_picker.
    if (hold_) {
      held_ = std::move(done);
      hold_ = false;
    } else if (!answers_.empty()) {
      answer = answers_.front();
      answers_.pop_front();
    } else {
      // A default PickerAnswer has no choice and drop false, so the callback gets nullopt, as for
      // a cancel.
      answer = PickerAnswer{};  // nothing queued: cancel
    }
  }
  note();
  // The callback runs outside the lock, so it may call back into this shell without deadlocking on
  // mu_.
  if (!answer) return;
  if (answer->drop) {
    // Destroys the callback without calling it, like a picker that vanishes without answering.
    done = nullptr;
    return;
  }
  done(answer->chosen);
}

bool FakeShell::set_autostart(bool enabled) {
  {
    std::lock_guard lk(mu_);
    autostart_.push_back(enabled);
  }
  note();
  return true;
}

void FakeShell::set_main_window(bool exists) {
  std::lock_guard lk(mu_);
  main_window_ = exists;
}

void FakeShell::queue_picker_answer(PickerAnswer a) {
  std::lock_guard lk(mu_);
  answers_.push_back(std::move(a));
}

void FakeShell::hold_picker() {
  std::lock_guard lk(mu_);
  hold_ = true;
}

// The held callback is moved out under the lock and run unlocked; when nothing is held, the call
// does nothing.
void FakeShell::release_picker(std::optional<std::string> chosen) {
  std::function<void(std::optional<std::string>)> done;
  {
    std::lock_guard lk(mu_);
    done = std::move(held_);
  }
  if (done) done(std::move(chosen));
}

std::vector<std::string> FakeShell::window_ops() const {
  std::lock_guard lk(mu_);
  return ops_;
}
std::vector<std::string> FakeShell::opened_urls() const {
  std::lock_guard lk(mu_);
  return urls_;
}
std::vector<std::string> FakeShell::opened_paths() const {
  std::lock_guard lk(mu_);
  return paths_;
}
std::vector<bool> FakeShell::autostart_calls() const {
  std::lock_guard lk(mu_);
  return autostart_;
}
std::vector<int> FakeShell::exit_codes() const {
  std::lock_guard lk(mu_);
  return exits_;
}
std::vector<FakeShell::PickerCall> FakeShell::picker_calls() const {
  std::lock_guard lk(mu_);
  return picker_calls_;
}
void FakeShell::clear_window_ops() {
  std::lock_guard lk(mu_);
  ops_.clear();
}

bool FakeShell::wait_until(const std::function<bool()>& pred,
                           std::chrono::milliseconds timeout) const {
  // The predicate may take the lock itself: call it unlocked, and wake at
  // least every 20 ms in case the awaited change made no record.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // With a zero timeout the predicate is still checked once: deadline equals now, so a false
  // predicate returns false at once.
  while (true) {
    if (pred()) return true;
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    // The lock is taken only for the wait. A note sent between pred() and this wait is not seen,
    // and the 20 ms cap bounds what that costs.
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(20)));
  }
}

TestApp make_test_app(const std::filesystem::path& data_dir,
                      const std::filesystem::path& install_dir, Settings base) {
  TestApp t;
  // The same shell serves as the App's shell and as the context's app_handle, so engine events
  // also land in its sink.
  t.shell = std::make_shared<FakeShell>();
  auto app = std::make_shared<App>();
  app->shell = t.shell;
  app->settings = std::make_shared<SettingsState>();
  app->settings->path = data_dir / "settings.json";
  // install_dir always overrides whatever installDir `base` carried.
  base.installDir = install_dir.string();
  app->settings->current = base;
  app->shared = std::make_shared<Shared>();
  app->shared->data_dir = data_dir;

  // Two separate clients, one for the game context and one for Shared; if either cannot be built,
  // the whole setup throws.
  auto http = build_http_client();
  auto http2 = build_http_client();
  if (!http.ok() || !http2.ok()) throw std::runtime_error("http client");
  auto ctx = std::make_shared<GameContext>();
  ctx->app_handle = t.shell;
  // The lambdas hold the settings state by shared pointer, so each call reads the settings as they
  // are then, including changes a test makes later.
  std::shared_ptr<SettingsState> st = app->settings;
  ctx->install_target = [st] { return read_install_target(*st); };
  ctx->current_settings = [st] { return current_settings(*st); };
  // Fault paths of the engine wait in product units; keep tests quick.
  ctx->timings.retry_unit = std::chrono::milliseconds(5);
  ctx->timings.rename_wait = std::chrono::milliseconds(5);
  ctx->timings.reporter_tick = std::chrono::milliseconds(20);
  ctx->timings.verify_report = std::chrono::milliseconds(20);
  ctx->timings.index_save_every = std::chrono::milliseconds(50);
  ctx->timings.request_limit = std::chrono::milliseconds(5000);
  ctx->http_client = *http;
  app->shared->game_context = ctx;
  app->shared->http_client = *http2;
  t.app = app;
  return t;
}

}  // namespace vdm::test
