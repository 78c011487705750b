// The desktop program in processes of its own, as a user starts it: a second
// start, and the exit that tells the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "tests/shell/program_world.h"
#include "tests/support/agent_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST_F(DesktopProgram, ASecondStartBringsBackTheMinimisedWindowAndExitsZero) {
  Subprocess first = start({TOVIK_PELLACOR_BINARY});
  auto window = window_of(first.pid());
  ASSERT_TRUE(window) << "no window of the first start: " << stderr_of(1);
  ASSERT_TRUE(display_.probe().iconify(*window));

  Subprocess second = start({TOVIK_PELLACOR_BINARY, "--some", "argument"});
  EXPECT_EQ(second.wait(20s), 0) << stderr_of(2);
  EXPECT_TRUE(eventually([&] { return display_.probe().wm_state(*window) == kNormal; })) << "still minimised";
  EXPECT_TRUE(eventually([&] { return display_.probe().active_window() == *window; })) << "not the active window";
  EXPECT_TRUE(eventually([&] { return display_.probe().focus_window() == *window; })) << "no keyboard focus";
  EXPECT_EQ(windows_of(first.pid()), 1u);
  EXPECT_EQ(windows_of(second.pid()), 0u);
  EXPECT_TRUE(first.wait(0ms) == std::nullopt) << "the first start ended";

  // The second start has nothing to say.
  EXPECT_EQ(stderr_of(2), "");
  first.terminate();
}

TEST_F(DesktopProgram, ExitDesktopAppTellsTheAgentAndExitsZero) {
  AgentProcess agent(world_, {"--server", "http://127.0.0.1:9/"});
  ASSERT_TRUE(agent.wait_until_serving());
  // The page asks for the exit as soon as it runs.
  Subprocess desktop = start({TOVIK_TEST_DESKTOP, "exit.html"});
  EXPECT_EQ(desktop.wait(30s), 0) << stderr_of(1);
  // Without tools the agent ends on the notice.
  EXPECT_EQ(agent.wait_exit(), 0) << agent.standard_error();
}

TEST_F(DesktopProgram, ExitDesktopAppWithoutAnAgentStillExitsZero) {
  Subprocess desktop = start({TOVIK_TEST_DESKTOP, "exit.html"});
  EXPECT_EQ(desktop.wait(30s), 0) << stderr_of(1);
}

}  // namespace
}  // namespace tovik::test
