// The desktop program in processes of its own, as a user starts it: a second
// start, the development pipe it serves, and the exit that tells the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/tools/development_pipe.h"
#include "platform/pipe.h"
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

// A developer tool reaches the started program without the window's help.
TEST_F(DesktopProgram, TheStartedProgramServesTheDevelopmentPipe) {
  Subprocess desktop = start({TOVIK_PELLACOR_BINARY});
  ASSERT_TRUE(window_of(desktop.pid())) << "no window: " << stderr_of(1);
  std::string reply;
  ASSERT_TRUE(eventually([&] {
    auto client = platform::connect_pipe(desktop::kDevelopmentPipeName);
    if (!client || !client->write_all("{\"type\":\"status\"}\n") || !client->close_write()) return false;
    reply.clear();
    char buffer[512];
    for (auto n = client->read_some(buffer, sizeof(buffer)); n && *n > 0;
         n = client->read_some(buffer, sizeof(buffer))) {
      reply.append(buffer, *n);
    }
    return true;
  })) << stderr_of(1);
  EXPECT_EQ(reply, "{\"error\":\"请先登录Tovik Pellacor\",\"ok\":false}\n");
  desktop.terminate();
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
