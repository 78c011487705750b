// The real window with the program's own page, against the fake platform,
// for tests that use the page as a person would: a desktop state of its
// own with the program's commands, and the shell's window showing the page
// from memory, on the process's test display (ShellEnvironment).
//
// The window's event loop runs only while a test waits, so every wait here
// drives it; nothing sleeps for a fixed time. One window per process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "shell/shell.h"
#include "tests/support/fake_platform.h"
#include "tests/support/x11_probe.h"

namespace tovik::test {

using namespace std::chrono_literals;

class PageWorld {
 public:
  struct Options {
    // A session as a sign-in with automatic sign-in leaves it: the window
    // opens signed in.
    std::optional<std::string> signed_in_as;
    // Changes the state before the window opens (the benchmark leaves the
    // agent out of the catalogue).
    std::function<void(desktop::AppState&)> adjust_state;
    // The server of deployment() as the test set it (the local server)
    // instead of the fake platform's.
    bool own_server = false;
    // The state as the program's start-up opens it, instead of from
    // deployment(): from the deployment.json beside the running program
    // (its own server, whatever `own_server` says), with the storage root
    // settled, and the agent told when the window goes. For a test program
    // placed beside TovikAgent and that file; there is no fake platform.
    bool program_start = false;
  };

  // Options of a window whose state the program's start-up opens.
  static Options program_started() {
    Options options;
    options.program_start = true;
    return options;
  }

  // Options of a window that opens signed in as `email`.
  static Options signed_in(std::string email) {
    Options options;
    options.signed_in_as = std::move(email);
    return options;
  }

  PageWorld() : PageWorld(Options{}) {}
  explicit PageWorld(Options options);
  ~PageWorld();
  PageWorld(const PageWorld&) = delete;
  PageWorld& operator=(const PageWorld&) = delete;

  // Opens the window and waits for the page's first screen. Accounts and
  // replies the test needs are set on `platform()` before.
  void open();

  // None with `program_start`.
  FakePlatform& platform() { return *platform_; }
  // The deployment open() starts the program with, its content policy and
  // its certificate trust included; its server is the fake platform's
  // unless the options keep the test's own, and with `program_start` it is
  // the one the start-up read.
  desktop::Deployment& deployment() { return deployment_; }
  desktop::AppState& state() { return *state_; }
  // A command run as the page would run it; its answer's text or its error.
  std::string command(std::string_view name, json::Json args = json::Json::object());

  // Runs the window's event loop until `done` holds; false at the deadline.
  bool until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s);
  // A JavaScript expression's value in the page, as JSON (a promise is
  // awaited).
  Result<json::Json> eval(std::string_view expression);
  // Waits until the expression is true in the page.
  bool wait_for(std::string_view expression, std::chrono::milliseconds timeout = 15s);

  // What a person does: a click on the element (refused when it is missing,
  // hidden or disabled), typing a text into a field, reading what an
  // element shows (without white space at its ends).
  Status click(std::string_view selector);
  Status type(std::string_view selector, std::string_view text);
  std::string text(std::string_view selector);
  bool visible(std::string_view selector);
  // Waits until the element is shown, then clicks it.
  Status click_when_shown(std::string_view selector, std::chrono::milliseconds timeout = 15s);

  // The page's viewport, which is the borderless window's inside.
  std::pair<int, int> viewport();
  // Waits until the viewport has this size; the failure names the size seen.
  ::testing::AssertionResult wait_for_viewport(std::pair<int, int> size);

  // Emits an event to the page as the program does.
  void emit(std::string_view event, const json::Json& payload);

  // A picture of the window as PNG under the build folder's screenshots,
  // named for the test and `name`; the test fails when it is blank or when
  // a text of the page runs out of its box.
  void screenshot(std::string_view name);

  // Calls the page made, by command name, whether or not the program has
  // that command; the arguments of each, in order.
  int calls(std::string_view name) const;
  std::vector<json::Json> call_args(std::string_view name) const;
  // Whether the program's table has the command. Tests of a screen whose
  // command is not built yet skip with its name (SKIP_WITHOUT_COMMAND).
  bool has_command(std::string_view name) const { return table_.find(name) != nullptr; }
  // The program's exit code once it was asked to exit.
  std::optional<int> exit_code() const;
  // How often the agent was told the window went away (with
  // `program_start` the agent itself is told too).
  int ui_closed() const { return *ui_closed_; }
  // The window as the X server and the window manager know it.
  uint32_t window_id() const;
  X11Client& x();
  // Real key presses through the X server (xdotool's arguments) to the
  // window that has the focus; the event loop runs while they go in.
  Status keys(std::vector<std::string> arguments);

 private:
  void open_given_state();
  void open_program_state();

  Options options_;
  std::unique_ptr<FakePlatform> platform_;
  desktop::Deployment deployment_;
  desktop::CommandTable table_;
  std::unique_ptr<desktop::WorkerPool> pool_;
  std::shared_ptr<desktop::AppState> state_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> shell_;
  struct Counts;
  std::shared_ptr<Counts> counts_;
  std::shared_ptr<int> ui_closed_ = std::make_shared<int>(0);
};

// Skips the test while the program has no command of this name: the screen
// is ready, the command is not.
#define SKIP_WITHOUT_COMMAND(page, name)                                                 \
  do {                                                                                   \
    if (!(page).has_command(name)) GTEST_SKIP() << "waits for the command \"" name "\""; \
  } while (false)

// The JSON text of a value, for building expressions.
std::string js_string(std::string_view text);

// An expression that starts recording the phases the card of `module_id`
// shows into `window.seenPhases`: in order, each once, "hidden" when its
// progress box hides.
std::string record_card_phases(std::string_view module_id);

// Whether the phases recorded so far are not empty and come in a launch's
// order (queued, download, verify, install, launch, hidden); frames batch
// the events, so a quick phase may be missing.
::testing::AssertionResult recorded_phases_in_launch_order(PageWorld& page);

}  // namespace tovik::test
