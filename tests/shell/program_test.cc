// The desktop program in processes of its own, as a user starts it: a second
// start, and the exit that tells the agent.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "desktop/storage/settings.h"
#include "tests/support/agent_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"
#include "tests/support/x_server.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kNormal = 1;

class DesktopProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = display_.start("1366x768x24");
    ASSERT_TRUE(started) << started.error().one_line();
    // The installation folder, and with it the storage root, in the world.
    ASSERT_TRUE(desktop::write_setting("", (world_.root() / "install").string()));
  }

  void TearDown() override {
    // The web view's own processes end once they see the program gone,
    // which a loaded machine may take a while to get to; the world checks
    // for what is left when it ends, after the display.
    eventually([&] { return programs_left().empty(); }, 30s);
  }

  // The world's processes but the display's own.
  std::vector<pid_t> programs_left() const {
    std::vector<pid_t> left;
    for (pid_t pid : world_.processes()) {
      const std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
      if (name != "Xvfb\n" && name != "openbox\n") left.push_back(pid);
    }
    return left;
  }

  Subprocess start(std::vector<std::string> argv) {
    Subprocess::Options options;
    const fs::path home = world_.root() / "home";
    for (const char* folder : {"data", "config", "cache"}) fs::create_directories(home / folder);
    options.env = {{"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GDK_BACKEND", "x11"},
                   {"MESA_SHADER_CACHE_DISABLE", "true"}};
    options.stderr_file = world_.root() / ("stderr-" + std::to_string(++started_) + ".txt");
    auto process = Subprocess::start(argv, std::move(options));
    EXPECT_TRUE(process) << process.error().one_line();
    return process ? std::move(*process) : Subprocess();
  }

  // The one window the window manager lists for this process.
  std::optional<uint32_t> window_of(pid_t pid) {
    std::optional<uint32_t> found;
    eventually(
        [&] {
          for (uint32_t window : display_.probe().client_stacking()) {
            if (display_.probe().window_pid(window) == static_cast<uint32_t>(pid) &&
                display_.probe().wm_state(window) == kNormal) {
              found = window;
            }
          }
          return found.has_value();
        },
        30s);
    return found;
  }

  size_t windows_of(pid_t pid) {
    size_t count = 0;
    for (uint32_t window : display_.probe().client_stacking()) {
      if (display_.probe().window_pid(window) == static_cast<uint32_t>(pid)) ++count;
    }
    return count;
  }

  AgentWorld world_;
  TestDisplay display_;
  int started_ = 0;
};

TEST_F(DesktopProgram, ASecondStartBringsBackTheMinimisedWindowAndExitsZero) {
  Subprocess first = start({TOVIK_PELLACOR_BINARY});
  auto window = window_of(first.pid());
  ASSERT_TRUE(window) << "no window of the first start: " << read_file(world_.root() / "stderr-1.txt");
  ASSERT_TRUE(display_.probe().iconify(*window));

  Subprocess second = start({TOVIK_PELLACOR_BINARY, "--some", "argument"});
  EXPECT_EQ(second.wait(20s), 0) << read_file(world_.root() / "stderr-2.txt");
  EXPECT_TRUE(eventually([&] { return display_.probe().wm_state(*window) == kNormal; })) << "still minimised";
  EXPECT_TRUE(eventually([&] { return display_.probe().active_window() == *window; })) << "not the active window";
  EXPECT_TRUE(eventually([&] { return display_.probe().focus_window() == *window; })) << "no keyboard focus";
  EXPECT_EQ(windows_of(first.pid()), 1u);
  EXPECT_EQ(windows_of(second.pid()), 0u);
  EXPECT_TRUE(first.wait(0ms) == std::nullopt) << "the first start ended";

  // The second start has nothing to say.
  EXPECT_EQ(read_file(world_.root() / "stderr-2.txt"), "");
  first.terminate();
}

TEST_F(DesktopProgram, ExitDesktopAppTellsTheAgentAndExitsZero) {
  AgentProcess agent(world_, {"--server", "http://127.0.0.1:9/"});
  ASSERT_TRUE(agent.wait_until_serving());
  // The page asks for the exit as soon as it runs.
  Subprocess desktop = start({TOVIK_TEST_DESKTOP, "exit.html"});
  EXPECT_EQ(desktop.wait(30s), 0) << read_file(world_.root() / "stderr-1.txt");
  // Without tools the agent ends on the notice.
  EXPECT_EQ(agent.wait_exit(), 0) << agent.standard_error();
}

TEST_F(DesktopProgram, ExitDesktopAppWithoutAnAgentStillExitsZero) {
  Subprocess desktop = start({TOVIK_TEST_DESKTOP, "exit.html"});
  EXPECT_EQ(desktop.wait(30s), 0) << read_file(world_.root() / "stderr-1.txt");
}

}  // namespace
}  // namespace tovik::test
