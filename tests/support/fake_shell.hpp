// A recording stand-in for the desktop shell: events, window operations,
// opener calls, folder-picker answers, autostart toggles and exit requests.
// Thread-safe; waiters wake on every new record.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/shell.hpp"
#include "support/recording_sink.hpp"

namespace vdm::test {

class FakeShell final : public Shell {
 public:
  // What the next pick_folder call does.
  struct PickerAnswer {
    std::optional<std::string> chosen;  // none: the user cancelled
    bool drop = false;                  // destroy the callback unanswered
  };

  void emit(std::string_view name, const nlohmann::json& payload) override;
  bool has_main_window() override;
  void window_unminimize() override;
  void window_show() override;
  void window_focus() override;
  void window_minimize() override;
  void window_hide() override;
  void window_close() override;
  void exit_app(int code) override;
  bool open_url(const std::string& url) override;
  bool open_path(const std::string& path) override;
  void pick_folder(const std::string& title, const std::string& start_dir,
                   std::function<void(std::optional<std::string>)> done) override;
  bool set_autostart(bool enabled) override;

  RecordingSink& sink() { return sink_; }

  void set_main_window(bool exists);
  // Makes has_main_window take this long (widens start-up races in tests).
  void set_window_query_delay(std::chrono::milliseconds d);
  void queue_picker_answer(PickerAnswer a);
  // Holds the next picker open until release_picker is called.
  void hold_picker();
  void release_picker(std::optional<std::string> chosen);

  // Window operations in order: "unminimize", "show", "focus", "minimize",
  // "hide", "close".
  std::vector<std::string> window_ops() const;
  std::vector<std::string> opened_urls() const;
  std::vector<std::string> opened_paths() const;
  std::vector<bool> autostart_calls() const;
  std::vector<int> exit_codes() const;
  struct PickerCall {
    std::string title, start_dir;
  };
  std::vector<PickerCall> picker_calls() const;
  void clear_window_ops();

  // Waits until `pred` holds (checked on every record); false at the timeout.
  bool wait_until(const std::function<bool()>& pred,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  void note();
  RecordingSink sink_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool main_window_ = true;
  std::chrono::milliseconds window_query_delay_{0};
  std::vector<std::string> ops_;
  std::vector<std::string> urls_, paths_;
  std::vector<bool> autostart_;
  std::vector<int> exits_;
  std::vector<PickerCall> picker_calls_;
  std::deque<PickerAnswer> answers_;
  bool hold_ = false;
  std::function<void(std::optional<std::string>)> held_;
};

// A complete application handle over a FakeShell, as the setup step builds
// it: settings in `data_dir`/settings.json (installDir = `install_dir`), the
// game context reading them, two HTTP clients, the self-update record.
struct TestApp {
  std::shared_ptr<FakeShell> shell;
  AppHandle app;
  Shared& shared() const { return *app->shared; }
  GameContext& game() const { return *app->shared->game_context; }
  Settings settings() const { return current_settings(*app->settings); }
};

TestApp make_test_app(const std::filesystem::path& data_dir,
                      const std::filesystem::path& install_dir, Settings base = {});

}  // namespace vdm::test
