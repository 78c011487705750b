// The window's commands against a recording window: which operations run,
// in which order, and what a failure stops. The real window's view of the
// same commands is tested under X in the shell's tests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/app/window_commands.h"
#include "tests/desktop/recording_window.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::message_of;
using test::RecordingWindow;

// An address is recorded only when the open succeeds: a non-empty failure returns before the
// append, so opened lists just the accepted addresses, in call order.
class RecordingOpener : public UrlOpener {
 public:
  std::vector<std::string> opened;
  std::string failure;
  Status open_url(std::string_view url) override {
    if (!failure.empty()) return Error(failure);
    opened.emplace_back(url);
    return {};
  }
};

class RecordingApp : public AppControl {
 public:
  // The log is borrowed by reference, so an exit lands in the same sequence as the entries of
  // whoever owns the vector, which has to outlive this object.
  explicit RecordingApp(std::vector<std::string>& log) : log_(log) {}
  void exit(int code) override { log_.push_back("exit " + std::to_string(code)); }

 private:
  std::vector<std::string>& log_;
};

class WindowCommands : public ::testing::Test {
 protected:
  // The exit and the agent notice both write into the window's own log, so one vector shows their
  // order relative to the window operations. Members are initialised before this body runs, so
  // window_ already exists here although it is declared further down.
  WindowCommands() {
    state_->window = window_;
    state_->urls = opener_;
    state_->app = std::make_shared<RecordingApp>(window_->log);
    state_->neighbours.notify_agent_ui_closed = [this] { window_->log.push_back("ui_closed"); };
    add_window_commands(table_);
  }

  // args must be well-formed JSON, because the parse result is dereferenced unchecked; bad
  // arguments are therefore tried as valid JSON of the wrong shape. Each call gets a new
  // dispatcher over the same state, table and pool.
  Result<Answer> call(std::string_view name, std::string_view args) {
    Dispatcher dispatcher(state_, table_, pool_);
    return call_command(dispatcher, name, *json::parse(args));
  }
  // Folds both outcomes into one comparable string. A success is the answer's JSON text, so no
  // value reads as null and a string keeps its quotes; the prefix keeps a failure apart from
  // either.
  std::string text(std::string_view name, std::string_view args) {
    auto answer = call(name, args);
    return answer ? answer->text() : "<error> " + answer.error().message();
  }

  std::shared_ptr<AppState> state_ = std::make_shared<AppState>();
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
  std::shared_ptr<RecordingOpener> opener_ = std::make_shared<RecordingOpener>();
  CommandTable table_;
  WorkerPool pool_{1};
};

TEST(WindowMode, SizesFollowTheMonitorsLogicalSize) {
  struct Case {
    std::optional<Monitor> monitor;
    bool authenticated;
    WindowSize size;
  };
  // The authenticated rows fit the logical size less 64 by 72, held within 820x500 and 980x680:
  // 1024x600 gives 960x528, and 720 high gives 648. The others keep a width of 440 and fit the
  // height less 80, held within 620 and 760: 768 gives 688, while 600 would give 520 and is raised
  // to 620.
  const Case cases[] = {
      // 1280 x 720 logical
      {Monitor{1920, 1080, 1.5}, true, {980, 648}},
      {Monitor{1920, 1080, 1.5}, false, {440, 640}},
      {Monitor{1366, 768, 1.0}, true, {980, 680}},
      {Monitor{1366, 768, 1.0}, false, {440, 688}},
      {Monitor{1024, 600, 1.0}, true, {960, 528}},
      {Monitor{1024, 600, 1.0}, false, {440, 620}},
      // the lower bounds hold on a small screen, the upper on a large one
      {Monitor{800, 480, 1.0}, true, {820, 500}},
      {Monitor{3840, 2160, 1.0}, false, {440, 760}},
      // fractional logical sizes are rounded: 1092.8 x 614.4
      {Monitor{1366, 768, 1.25}, true, {980, 542}},
      // no monitor
      {std::nullopt, true, {980, 680}},
      {std::nullopt, false, {440, 760}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const WindowMode mode = window_mode(cases[i].authenticated, cases[i].monitor);
    EXPECT_EQ(mode.size, cases[i].size);
    EXPECT_EQ(mode.resizable, cases[i].authenticated);
    // The minimum depends on authentication alone, so it stays 820x500 even on the 800x480
    // monitor. The parentheses are needed because the macro would otherwise split its arguments at
    // the comma inside the braces.
    EXPECT_EQ(mode.min_size, cases[i].authenticated ? (WindowSize{820, 500}) : (WindowSize{420, 600}));
  }
}

TEST_F(WindowCommands, SetWindowModeAppliesTheModeInOrder) {
  EXPECT_EQ(text("set_window_mode", R"({"authenticated":true})"), "null");
  EXPECT_EQ(window_->log,
            (std::vector<std::string>{"monitor main", "min 820x500", "resizable", "size 980x680", "center"}));
  window_->log.clear();
  // A missing monitor is no error: the query is still logged, and the size falls back to the
  // largest of this mode, 440x760.
  window_->monitor.reset();
  EXPECT_EQ(text("set_window_mode", R"({"authenticated":false})"), "null");
  EXPECT_EQ(window_->log, (std::vector<std::string>{"monitor main", "min 420x600", "fixed", "size 440x760", "center"}));
}

TEST_F(WindowCommands, SetWindowModeStopsAtTheFirstFailure) {
  struct Case {
    std::string fail_monitor;
    std::string fail_on;
    std::string error;
    std::vector<std::string> log;
  };
  // Each expected log ends with the operation that failed, since the window records a call before
  // refusing it; a later entry would mean the command went on after the error.
  const Case cases[] = {
      {"no monitor query here", "", "no monitor query here", {"monitor main"}},
      {"", "min", "min refused by the window system", {"monitor main", "min 820x500"}},
      {"", "resizable", "resizable refused by the window system", {"monitor main", "min 820x500", "resizable"}},
      {"", "size", "size refused by the window system", {"monitor main", "min 820x500", "resizable", "size 980x680"}},
      {"",
       "center",
       "center refused by the window system",
       {"monitor main", "min 820x500", "resizable", "size 980x680", "center"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    window_->log.clear();
    // Both switches are set in every round, so the failure of the previous row cannot leak into
    // this one.
    window_->fail_monitor = cases[i].fail_monitor;
    window_->fail_on = cases[i].fail_on;
    EXPECT_EQ(text("set_window_mode", R"({"authenticated":true})"), "<error> " + cases[i].error);
    EXPECT_EQ(window_->log, cases[i].log);
  }
}

TEST_F(WindowCommands, BadArgumentsLeaveTheWindowAlone) {
  EXPECT_EQ(text("set_window_mode", "{}"),
            "<error> invalid args `authenticated` for command `set_window_mode`: missing required key `authenticated`");
  EXPECT_EQ(text("set_window_mode", R"({"authenticated":"true"})"),
            "<error> invalid args `authenticated` for command `set_window_mode`: invalid type: string, expected a "
            "boolean");
  EXPECT_EQ(text("open_external", R"({"url":5})"),
            "<error> invalid args `url` for command `open_external`: invalid type: integer `5`, expected a string");
  // Nothing clears the logs between the three calls, so this covers them all: arguments are
  // checked before even the monitor is queried.
  EXPECT_TRUE(window_->log.empty());
  EXPECT_TRUE(opener_->opened.empty());
}

TEST_F(WindowCommands, OpenExternalOpensOnlyHttpsAddresses) {
  const std::string refused = "<error> 仅允许打开 HTTPS 地址";
  struct Case {
    std::string url;
    std::string answer;
  };
  const Case cases[] = {
      {"https://x.test/a", "null"},    {"https://", "null"},
      {"mailto:x", refused},           {"", refused},
      {"https:/x.test", refused},      {"HTTPS://x.test", refused},
      {"http://x.test", refused},      {" https://x.test", refused},
      {"file:///etc/passwd", refused},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text("open_external", json::Json{{"url", cases[i].url}}.dump()), cases[i].answer);
  }
  // Refused addresses must not reach the opener at all, so just the two accepted rows appear here.
  EXPECT_EQ(opener_->opened, (std::vector<std::string>{"https://x.test/a", "https://"}));

  // Set after the list is compared, so that the rows above run with a working opener. The opener's
  // own text comes back as the command's error, unchanged.
  opener_->failure = "No application is registered as handling this file";
  EXPECT_EQ(text("open_external", R"({"url":"https://x.test/b"})"),
            "<error> No application is registered as handling this file");
}

TEST_F(WindowCommands, VersionAndExit) {
  EXPECT_EQ(text("desktop_version", "{}"), "\"1.3.54\"");
  EXPECT_EQ(text("exit_desktop_app", "{}"), "null");
  // The agent hears of it before the program ends.
  EXPECT_EQ(window_->log, (std::vector<std::string>{"ui_closed", "exit 0"}));
}

TEST_F(WindowCommands, ASecondStartTriesEveryStep) {
  // The empty name makes no step fail and gives the baseline. Unlike set_window_mode, a failing
  // step here must not stop the ones after it, so the log is the same in all four rounds.
  for (const char* failing : {"", "unminimize", "show", "focus"}) {
    SCOPED_TRACE(failing);
    window_->log.clear();
    window_->fail_on = failing;
    on_second_instance(*state_);
    EXPECT_EQ(window_->log, (std::vector<std::string>{"unminimize", "show", "focus"}));
  }
}

TEST(WindowEvents, CloseRequestAndDestruction) {
  // Records the event before returning an error, so the test sees the attempt and also that the
  // failure goes no further.
  struct Recorder : EventEmitter {
    std::vector<std::string> events;
    Status emit(std::string_view event, const EventPayload& payload) override {
      events.push_back(std::string(event) + " " + payload.text());
      return Error("the window is closed");
    }
  };
  auto state = std::make_shared<AppState>();
  auto events = std::make_shared<Recorder>();
  int notices = 0;
  state->events = events;
  state->neighbours.notify_agent_ui_closed = [&] { ++notices; };
  // A failed emit is dropped.
  on_close_requested(*state);
  EXPECT_EQ(events->events, (std::vector<std::string>{"desktop-close-requested null"}));
  // A close request alone does not tell the agent; the notice comes with the window's destruction.
  EXPECT_EQ(notices, 0);
  on_window_destroyed(*state);
  EXPECT_EQ(notices, 1);
  // Without a window shell there is nothing to tell.
  on_close_requested(*std::make_shared<AppState>());
}

}  // namespace
}  // namespace tovik::desktop
