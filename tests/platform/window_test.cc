// The window layer against a real X server and window manager of the test's
// own, with windows shown by a separate helper program.
#include "platform/window.h"

#include <unistd.h>

#include <functional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/support/x11_probe.h"
#include "tests/support/x_server.h"

namespace tovik::platform {
namespace {

using test::Subprocess;
using test::X11Client;
using namespace std::chrono_literals;

// These are the WM_STATE values that ICCCM defines for iconic and normal windows.
constexpr uint32_t kIconic = 3;
constexpr uint32_t kNormal = 1;

using test::eventually;

WindowHandle handle(uint32_t id) { return static_cast<WindowHandle>(id); }

// A helper process showing windows of the given kinds.
struct WindowProgram {
  Subprocess process;
  std::vector<uint32_t> windows;
  uint32_t pid() const { return static_cast<uint32_t>(process.pid()); }
};

class WindowTest : public ::testing::Test {
 protected:
  // A failed assertion here makes GoogleTest skip the test body, so tests can rely on a running
  // display.
  void SetUp() override {
    auto started = display_.start();
    ASSERT_TRUE(started) << started.error().one_line();
  }
  X11Client& probe() { return display_.probe(); }

  // Starts one process with one argument per window and reads the window ids from a single line of
  // its output. Failures are recorded with EXPECT, because ASSERT cannot be used in a function
  // that returns a value; callers therefore check the number of windows before they index into
  // them.
  WindowProgram show(std::vector<std::string> kinds) {
    WindowProgram program;
    std::vector<std::string> argv = {TOVIK_TEST_WINDOW_PROGRAM};
    argv.insert(argv.end(), kinds.begin(), kinds.end());
    Subprocess::Options options;
    // The helper ends when its stdin is closed, so the pipe has to stay open for as long as a test
    // needs the windows.
    options.pipe_stdin = true;
    options.pipe_stdout = true;
    auto started = Subprocess::start(argv, std::move(options));
    EXPECT_TRUE(started) << started.error().one_line();
    if (!started) return program;
    program.process = std::move(*started);
    // Tests query the windows right after show returns, so this line also serves as the sign that
    // they are up.
    auto line = program.process.read_stdout_line(20s);
    EXPECT_TRUE(line) << "the window program showed no windows";
    if (!line) return program;
    std::istringstream ids(*line);
    for (uint32_t id; ids >> id;) program.windows.push_back(id);
    // Parsing stops at the first word that is not a number; the count shows whether ids are
    // missing.
    EXPECT_EQ(program.windows.size(), kinds.size()) << *line;
    return program;
  }

  test::TestDisplay display_;
};

TEST(WindowWithoutDisplay, HasNoWindowsAndActionsFail) {
  // DISPLAY unset, empty, and naming a display that no server is expected to offer.
  const std::optional<std::string> displays[] = {std::nullopt, "", ":65000"};
  for (size_t i = 0; i < std::size(displays); ++i) {
    SCOPED_TRACE(i);
    test::ScopedEnv display("DISPLAY", displays[i]);
    // Declared after the variable is changed, so that it sees this display and not the one of the
    // surrounding session.
    WindowSystem windows;
    EXPECT_FALSE(windows.connected());
    EXPECT_TRUE(windows.process_windows(static_cast<uint32_t>(getpid())).empty());
    EXPECT_FALSE(windows.foreground_window());
    EXPECT_FALSE(windows.is_minimized(handle(1)));
    EXPECT_FALSE(windows.restore_window(handle(1)));
    EXPECT_FALSE(windows.bring_window_to_top(handle(1)));
    EXPECT_FALSE(windows.set_foreground_window(handle(1)));
  }
}

TEST_F(WindowTest, FindsOnlyTheWindowsOfTheProcess) {
  WindowProgram first = show({"normal"});
  WindowProgram second = show({"normal"});
  ASSERT_EQ(first.windows.size(), 1u);
  ASSERT_EQ(second.windows.size(), 1u);

  WindowSystem windows;
  ASSERT_TRUE(windows.connected());
  EXPECT_EQ(windows.process_windows(first.pid()), std::vector{handle(first.windows[0])});
  EXPECT_EQ(windows.process_windows(second.pid()), std::vector{handle(second.windows[0])});
  // The test's own process shows no windows, so the two on the screen must not be credited to it.
  EXPECT_TRUE(windows.process_windows(static_cast<uint32_t>(getpid())).empty());
  EXPECT_FALSE(windows.is_minimized(handle(first.windows[0])));
}

TEST_F(WindowTest, MinimizedWindowCountsAsVisibleAndIsRestoredThenActivated) {
  WindowProgram program = show({"minimized"});
  ASSERT_EQ(program.windows.size(), 1u);
  const uint32_t id = program.windows[0];
  // Asks the server through the probe, not the code under test, so that a window that never was
  // minimized cannot let the test pass.
  ASSERT_EQ(probe().wm_state(id), kIconic);

  WindowSystem windows;
  EXPECT_EQ(windows.process_windows(program.pid()), std::vector{handle(id)});
  EXPECT_TRUE(windows.is_minimized(handle(id)));

  EXPECT_TRUE(windows.restore_window(handle(id)));
  // The window manager acts on requests in its own time, so success of the call does not mean that
  // the state has changed yet.
  EXPECT_TRUE(eventually([&] { return probe().wm_state(id) == kNormal; }));
  EXPECT_FALSE(windows.is_minimized(handle(id)));

  EXPECT_TRUE(windows.set_foreground_window(handle(id)));
  EXPECT_TRUE(eventually([&] { return probe().active_window() == id; }));
  EXPECT_EQ(windows.foreground_window(), handle(id));
}

TEST_F(WindowTest, ActivationAloneBringsAMinimizedWindowBack) {
  WindowProgram program = show({"minimized"});
  ASSERT_EQ(program.windows.size(), 1u);
  const uint32_t id = program.windows[0];

  WindowSystem windows;
  EXPECT_TRUE(windows.set_foreground_window(handle(id)));
  // restore_window is deliberately not called. Both conditions are polled together because focus
  // and state may change at different moments.
  EXPECT_TRUE(eventually([&] { return probe().active_window() == id && probe().wm_state(id) == kNormal; }));
}

TEST_F(WindowTest, AnOwnedDialogIsNoProcessWindow) {
  WindowProgram program = show({"dialog"});
  ASSERT_EQ(program.windows.size(), 1u);
  const uint32_t dialog = program.windows[0];
  // The window manager shows the dialog; it is left out only for its owner.
  auto stacking = probe().client_stacking();
  // Proves that the dialog is on the screen; otherwise the empty list below could simply mean that
  // it was never shown.
  ASSERT_NE(std::find(stacking.begin(), stacking.end(), dialog), stacking.end());
  ASSERT_EQ(probe().wm_state(dialog), kNormal);

  WindowSystem windows;
  EXPECT_TRUE(windows.process_windows(program.pid()).empty());
}

TEST_F(WindowTest, WindowsComeTopmostFirstAndRaisingReordersThem) {
  WindowProgram program = show({"normal", "normal"});
  ASSERT_EQ(program.windows.size(), 2u);
  const WindowHandle a = handle(program.windows[0]);
  const WindowHandle b = handle(program.windows[1]);

  WindowSystem windows;
  // Whichever window starts on top, the order a, b, a forces at least two real changes, so a call
  // that does nothing cannot pass.
  for (WindowHandle wanted : {a, b, a}) {
    EXPECT_TRUE(windows.bring_window_to_top(wanted));
    EXPECT_TRUE(windows.set_foreground_window(wanted));
    EXPECT_TRUE(eventually([&] {
      auto found = windows.process_windows(program.pid());
      return found.size() == 2 && found[0] == wanted && windows.foreground_window() == wanted;
    })) << "window "
        << static_cast<uint64_t>(wanted) << " did not come to the top";
  }
}

TEST_F(WindowTest, AGoneWindowIsNotFoundAndActionsOnItFail) {
  WindowProgram program = show({"normal"});
  ASSERT_EQ(program.windows.size(), 1u);
  const WindowHandle gone = handle(program.windows[0]);
  program.process.close_stdin();
  // Waiting for exit code 0 makes sure that the process has ended before its window is looked for.
  ASSERT_EQ(program.process.wait(10s), 0);

  WindowSystem windows;
  // The window manager may list the window for a moment after its process ends, so the empty list
  // is polled for. The calls below rely on it being gone.
  EXPECT_TRUE(eventually([&] { return windows.process_windows(program.pid()).empty(); }));
  // A missing window also reads as not minimized, so false here does not tell that a window
  // exists.
  EXPECT_FALSE(windows.is_minimized(gone));
  EXPECT_FALSE(windows.restore_window(gone));
  EXPECT_FALSE(windows.bring_window_to_top(gone));
  EXPECT_FALSE(windows.set_foreground_window(gone));
}

}  // namespace
}  // namespace tovik::platform
