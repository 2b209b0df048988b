// The desktop core over a recording back end: who may call, what the page is
// answered, how events reach its subscriptions, what runs on the UI thread.
// The test's own thread is the UI thread: posted work runs when it drains.
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "shell/app_config.hpp"
#include "shell/desktop_core.hpp"
#include "support/test_env.hpp"

namespace vdm {
namespace {

using Json = nlohmann::json;
using Lines = std::vector<std::string>;

// What the page sees, in the order it sees it: scripts run and answers given.
struct PageLog {
  // Each entry starts with "script ", "resolve " or "reject ", so one list keeps scripts and
  // answers in the order the page would meet them.
  Lines lines;
  // Empties the log and returns what it held, so each check sees only what happened since the last
  // take; calling it alone discards answers a step was not testing, such as those to listen.
  Lines take() { return std::exchange(lines, {}); }
};

// Writes every answer into the shared PageLog; it keeps a reference, so the log must outlive every
// reply (the fixture's FakeBackend owns it).
class RecordingReply final : public PageReply {
 public:
  explicit RecordingReply(PageLog& log) : log_(log) {}
  void resolve(const std::string& json) override { log_.lines.push_back("resolve " + json); }
  void reject(const std::string& message) override { log_.lines.push_back("reject " + message); }

 private:
  PageLog& log_;
};

// Posted work is queued, not run, until drain; a test can therefore see that an operation has not
// happened on the calling thread and does happen once the UI thread drains.
class FakeBackend final : public Backend {
 public:
  Status<std::string> init(BackendHost& h) override {
    host = &h;
    return ok_status<std::string>();
  }
  // Drains once and returns; unlike a real event loop it does not wait for more work.
  void run() override { drain(); }
  // Locked because replies and emits come from other threads in some tests while the test thread
  // drains.
  void post(std::function<void()> fn) override {
    std::lock_guard lk(mu_);
    posted_.push_back(std::move(fn));
  }
  void create_window() override { window_made = true; }
  void window(WindowOp op) override { ops.push_back(op); }
  bool window_maximized() override { return maximized; }
  void evaluate_script(const std::string& script) override {
    page.lines.push_back("script " + script);
  }
  Status<std::string> create_tray(const TraySpec& spec, std::function<void(const std::string&)>,
                                  std::function<void(const TrayIconEvent&)>) override {
    tray_id = spec.id;
    return ok_status<std::string>();
  }
  bool open_url(const std::string& url) override {
    opened.push_back(url);
    return true;
  }
  bool open_path(const std::string& path) override {
    opened.push_back(path);
    // Answers false so a test can see the core hands the back end's result for paths straight
    // back.
    return false;
  }
  void pick_folder(const std::string& title, const std::optional<std::string>& start,
                   std::function<void(std::optional<std::string>)> done) override {
    picks.push_back({title, start});
    // Answers at once, so the callback's value is set during the same drain that ran the pick.
    done("/chosen");
  }

  // Runs posted work, oldest first, until none is left; returns how many ran.
  int drain() {
    // Each function is taken under the lock but run outside it, so work that posts more work does
    // not deadlock; the loop checks the queue again, so that new work runs in the same drain and
    // is counted.
    int n = 0;
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        if (posted_.empty()) return n;
        fn = std::move(posted_.front());
        posted_.pop_front();
      }
      fn();
      ++n;
    }
  }
  std::size_t pending() {
    std::lock_guard lk(mu_);
    return posted_.size();
  }

  // Set by init; tests use it to act as the engine would: page calls, window events, a newly
  // committed document.
  BackendHost* host = nullptr;
  PageLog page;
  bool window_made = false;
  bool maximized = false;
  std::vector<WindowOp> ops;
  std::string tray_id;
  Lines opened;
  std::vector<std::pair<std::string, std::optional<std::string>>> picks;

 private:
  std::mutex mu_;
  std::deque<std::function<void()>> posted_;
};

constexpr const char* kPage = "vdm://app/index.html";

struct DesktopCoreTest : ::testing::Test {
  // Declared before core, which is built from it, so members initialise in that order.
  std::shared_ptr<FakeBackend> backend = std::make_shared<FakeBackend>();
  std::shared_ptr<DesktopCore> core = std::make_shared<DesktopCore>(backend);
  AppHandle app = std::make_shared<App>();
  std::vector<std::pair<std::string, Json>> invoked;
  // The application's commands: "echo" answers its arguments at once, "keep"
  // leaves its reply here, "drop" lets it go unanswered; others are unknown.
  std::vector<CommandReplyFn> kept;

  void SetUp() override {
    app->args = {"launcher"};
    DesktopHooks hooks;
    // Checks that the main window exists when setup runs, while right after build it does not (see
    // the check below), so run creates the window before calling setup.
    hooks.setup = [this](const AppHandle& a) {
      EXPECT_EQ(a, app);
      EXPECT_TRUE(core->has_main_window());
      return ok_status<std::string>();
    };
    // Records every call that reaches it; returning false for any other name is what makes the
    // core answer "not found".
    hooks.invoke = [this](const AppHandle&, std::string_view cmd, const Json& args,
                          CommandReplyFn reply) {
      invoked.emplace_back(std::string(cmd), args);
      if (cmd == "echo")
        reply(args.dump());
      else if (cmd == "keep")
        kept.push_back(std::move(reply));
      return cmd == "echo" || cmd == "keep" || cmd == "drop";
    };
    ASSERT_TRUE(core->build(app, std::move(hooks)).ok());
    EXPECT_EQ(app->shell, core);
    EXPECT_FALSE(core->has_main_window());
    core->run();
    ASSERT_TRUE(backend->window_made);
  }
  // Dropping the kept replies rejects their calls by posting work, which the drain runs; resetting
  // shell breaks the cycle of the app holding the core that holds the app.
  void TearDown() override {
    kept.clear();
    backend->drain();
    app->shell.reset();  // the core holds the handle
  }

  // A null text stands for a message that is not a string; the document address defaults to the
  // page's own.
  void call(std::optional<std::string> text, std::optional<std::string> url = kPage) {
    backend->host->on_page_call(
        PageCall{std::move(url), std::move(text), std::make_unique<RecordingReply>(backend->page)});
  }
  // Passing "plugin:event|unlisten" as cmd sends the same arguments to remove a subscription.
  void listen(const std::string& event, long long id, const char* cmd = "plugin:event|listen") {
    call(Json{{"cmd", cmd}, {"args", {{"event", event}, {"id", id}}}}.dump());
  }
  Lines page() { return backend->page.take(); }
};

TEST_F(DesktopCoreTest, OnlyThePagesOwnDocumentsReachTheChannel) {
  // Every refused case gets this one answer and never reaches the hook, which stays uncalled; the
  // accepted name query needs no drain.
  const std::string refused = "reject commands are only taken from the launcher's page";
  struct Case {
    std::optional<std::string> url;
    bool taken;
  } cases[] = {
      {"vdm://app/index.html", true},
      {"vdm://app/", true},
      {"vdm://app/x/y.html?q#f", true},
      {std::nullopt, false},
      {"", false},
      {"vdm://app", false},
      {"vdm://apps/index.html", false},
      {"vdm://app.example/index.html", false},
      {"VDM://app/index.html", false},
      {"vdm://App/index.html", false},
      {"https://vdm://app/", false},
      {"about:blank", false},
      {"file:///vdm://app/index.html", false},
  };
  for (const auto& c : cases) {
    // Scheme and host must match exactly, in case too, and be followed by a slash; the address
    // must also begin with them, as the https and file cases show.
    call(R"({"cmd":"plugin:app|name"})", c.url);
    EXPECT_EQ(page(), Lines{c.taken ? "resolve \"Veldmoor\"" : refused})
        << c.url.value_or("(no document)");
    // The public check agrees with what the channel accepts, case by case.
    EXPECT_EQ(is_page_url(c.url.value_or("")), c.taken);
  }
  EXPECT_TRUE(invoked.empty());
}

TEST_F(DesktopCoreTest, MessagesAreDecodedThenGrantedOrRefused) {
  const std::string refusal =
      " not allowed. Command not found or not granted to the window \"main\"";
  struct Case {
    std::optional<std::string> text;
    std::string answer;
  } cases[] = {
      // Not a command message.
      {std::nullopt, "reject malformed command message"},
      {"{", "reject malformed command message"},
      {R"(["init"])", "reject malformed command message"},
      {R"({"cmd":1})", "reject malformed command message"},
      {R"({"args":{}})", "reject malformed command message"},
      // The granted framework commands answer here.
      {R"({"cmd":"plugin:app|name"})", "resolve \"Veldmoor\""},
      {R"({"cmd":"plugin:app|version"})", "resolve \"1.0.2\""},
      {R"({"cmd":"plugin:app|identifier"})", "resolve \"com.veldmoor.launcher\""},
      {R"({"cmd":"plugin:window|is_maximized"})", "resolve false"},
      {R"({"cmd":"plugin:window|start_dragging"})", "resolve null"},
      {R"({"cmd":"plugin:window|internal_toggle_maximize"})", "resolve null"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"e","id":7}})", "resolve 7"},
      {R"({"cmd":"plugin:event|unlisten","args":{"event":"e","id":7}})", "resolve null"},
      {R"({"cmd":"plugin:event|unlisten","args":{"event":"never","id":1}})", "resolve null"},
      {R"({"cmd":"plugin:event|listen","args":{"event":"e","id":"7"}})",
       "reject invalid args for command plugin:event|listen: expected event (text) and id "
       "(integer)"},
      {R"({"cmd":"plugin:event|unlisten"})",
       "reject invalid args for command plugin:event|unlisten: expected event (text) and id "
       "(integer)"},
      // The others never leave the core.
      {R"({"cmd":"plugin:window|minimize"})", "reject plugin:window|minimize" + refusal},
      {R"({"cmd":"plugin:opener|open_url","args":{"url":"https://x"}})",
       "reject plugin:opener|open_url" + refusal},
      {R"({"cmd":"plugin:event|emit","args":{"event":"e"}})", "reject plugin:event|emit" + refusal},
      // The application's own.
      {R"({"cmd":"echo","args":{"a":[1,2]}})", R"(resolve {"a":[1,2]})"},
      {R"({"cmd":"echo"})", "resolve {}"},
      {R"({"cmd":"Plugin:app|name"})", "reject command Plugin:app|name not found"},
      {R"({"cmd":"nope","args":{}})", "reject command nope not found"},
  };
  for (const auto& c : cases) {
    call(c.text);
    // Application answers arrive through posted work, so the drain is needed before the page shows
    // them.
    backend->drain();
    EXPECT_EQ(page(), Lines{c.answer}) << c.text.value_or("(not a string)");
  }
  // Only the two granted window commands reached the back end; minimize was refused before it.
  EXPECT_EQ(backend->ops,
            (std::vector<WindowOp>{WindowOp::StartDragging, WindowOp::ToggleMaximize}));
  // Only application commands reach the hook, with their arguments.
  ASSERT_EQ(invoked.size(), 4u);
  EXPECT_EQ(invoked[0], (std::pair<std::string, Json>{"echo", {{"a", {1, 2}}}}));
  EXPECT_EQ(invoked[1], (std::pair<std::string, Json>{"echo", Json::object()}));
  EXPECT_EQ(invoked[2].first, "Plugin:app|name");
}

TEST_F(DesktopCoreTest, ApplicationAnswersReachThePageOnceOnTheUiThread) {
  call(R"({"cmd":"keep"})");
  call(R"({"cmd":"keep"})");
  // The hook lets the drop reply go before returning, so its rejection is queued on the test
  // thread before the other thread answers.
  call(R"({"cmd":"drop"})");
  ASSERT_EQ(kept.size(), 2u);
  std::thread([&] {
    kept[0](std::string(R"({"ok":true})"));
    // A reply answers only once; later calls on it are ignored.
    kept[0](std::string("2"));  // a second answer is not delivered
    kept[1](fail(std::string("bad argument")));
  }).join();
  // Nothing is answered from the command's thread; the dropped call is
  // rejected once its reply is gone.
  EXPECT_TRUE(page().empty());
  kept.clear();
  backend->drain();
  // The drop rejection was queued first, then the two answers in the order they were given.
  EXPECT_EQ(page(), (Lines{"reject the command gave no answer", R"(resolve {"ok":true})",
                           "reject bad argument"}));
}

TEST_F(DesktopCoreTest, EventsReachTheirSubscribersInOneBatchInEmissionOrder) {
  // Subscribed as 2 then 1, but the script lists ids ascending: [1,2].
  listen("game:state", 2);
  listen("game:state", 1);
  listen("content", 3);
  page();
  core->emit("game:state", {{"status", "checking"}});
  core->emit("nobody", 1);
  // The invalid byte reaches the page as the replacement character, bytes EF BF BD.
  core->emit("content", "t\xff");
  core->emit("game:state", Json::array({1}));
  // Four emits post one flush; an event with no subscriber adds nothing to it.
  EXPECT_EQ(backend->pending(), 1u);  // one flush for the batch
  EXPECT_EQ(backend->drain(), 1);
  EXPECT_EQ(page(),
            Lines{"script (function(n){n([1,2],{\"status\":\"checking\"});n([3],\"t\xEF\xBF\xBD\");"
                  "n([1,2],[1]);})(window.__VDM_NATIVE__.__emit);"});

  // After a flush the next event starts a new batch; unlisten takes one id.
  listen("game:state", 1, "plugin:event|unlisten");
  page();
  core->emit("game:state", nullptr);
  EXPECT_EQ(backend->drain(), 1);
  EXPECT_EQ(page(), Lines{"script (function(n){n([2],null);})(window.__VDM_NATIVE__.__emit);"});

  // Nobody left: no script at all. A new document forgets every subscription.
  listen("game:state", 2, "plugin:event|unlisten");
  listen("content", 4);
  // By this point game:state has no subscribers and the new document drops content's id 4, so
  // neither emit yields a script.
  backend->host->on_document_committed();
  page();
  core->emit("game:state", 1);
  core->emit("content", 2);
  backend->drain();
  EXPECT_TRUE(page().empty());
}

TEST_F(DesktopCoreTest, AnEventEmittedBeforeAnAnswerReachesThePageFirst) {
  listen("e", 1);
  call(R"({"cmd":"keep"})");
  page();
  std::thread([&] {
    core->emit("e", "first");
    // The answer is posted after the flush that "first" started, and "third" joins that pending
    // batch, so both events run in one script before the resolve.
    kept[0](std::string("\"second\""));
    core->emit("e", "third");
  }).join();
  backend->drain();
  EXPECT_EQ(
      page(),
      (Lines{
          R"(script (function(n){n([1],"first");n([1],"third");})(window.__VDM_NATIVE__.__emit);)",
          R"(resolve "second")"}));
}

TEST_F(DesktopCoreTest, ShellOperationsRunOnTheUiThreadInOrder) {
  // Showing the main window is three operations: unminimize, show, focus.
  show_main_window(*core);
  core->window_minimize();
  core->window_hide();
  core->window_close();
  EXPECT_TRUE(backend->ops.empty());
  backend->drain();
  EXPECT_EQ(backend->ops,
            (std::vector<WindowOp>{WindowOp::Unminimize, WindowOp::Show, WindowOp::Focus,
                                   WindowOp::Minimize, WindowOp::Hide, WindowOp::Close}));

  // The picker starts in the nearest folder that exists.
  test::TempDir tmp;
  std::optional<std::string> got;
  // a/b does not exist under the temporary folder, so the picker starts in the folder itself; for
  // the second call nothing exists but the root.
  core->pick_folder("Escolha", (tmp / "a/b").string(),
                    [&](std::optional<std::string> c) { got = c; });
  core->pick_folder("Escolha", "/nonexistent-root-folder/x", [](std::optional<std::string>) {});
  EXPECT_TRUE(backend->picks.empty());
  backend->drain();
  EXPECT_EQ(backend->picks, (std::vector<std::pair<std::string, std::optional<std::string>>>{
                                {"Escolha", tmp.path().string()}, {"Escolha", "/"}}));
  EXPECT_EQ(got, std::optional<std::string>("/chosen"));

  // Close requests go to the window handler, which may veto them.
  ASSERT_TRUE(core->set_main_window_handler([](WindowEvent& e) { e.close_vetoed = true; }));
  WindowEvent close{WindowEvent::Kind::CloseRequested};
  // Window events are delivered at once, not posted, so the handler's veto is visible right after.
  backend->host->on_window_event(close);
  EXPECT_TRUE(close.close_vetoed);

  EXPECT_TRUE(core->create_tray(TraySpec{"main"}, {}, {}).ok());
  EXPECT_EQ(backend->tray_id, "main");
  EXPECT_TRUE(core->open_url("https://example.org/"));
  EXPECT_FALSE(core->open_path("/games"));
  EXPECT_EQ(backend->opened, (Lines{"https://example.org/", "/games"}));
}

TEST_F(DesktopCoreTest, ExitAndAFailedSetupEndTheProcessWithTheirCodes) {
  // Runs in a child process; exit_app only posts, and the drain is what ends the process with 7.
  EXPECT_EXIT(
      {
        core->exit_app(7);
        backend->drain();
      },
      ::testing::ExitedWithCode(7), "");
  auto failing = std::make_shared<DesktopCore>(backend);
  DesktopHooks hooks;
  hooks.setup = [](const AppHandle&) -> Status<std::string> {
    return fail(std::string("no tray"));
  };
  auto other = std::make_shared<App>();
  ASSERT_TRUE(failing->build(other, std::move(hooks)).ok());
  // A setup that fails ends run with 101 and names the error on stderr.
  EXPECT_EXIT(failing->run(), ::testing::ExitedWithCode(101),
              "erro ao iniciar o launcher: no tray");
  // Breaks the app and core cycle, as TearDown does for the fixture's app.
  other->shell.reset();
}

// A window operation a failing comparison shows is named.
TEST(WindowOps, PrintTheirNames) {
  // Operations print by name, so a failing comparison of operation lists is readable.
  EXPECT_EQ(testing::PrintToString(std::vector<WindowOp>{WindowOp::Unminimize, WindowOp::Close}),
            "{ Unminimize, Close }");
}

}  // namespace
}  // namespace vdm
