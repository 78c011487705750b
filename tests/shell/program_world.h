// The desktop program in processes of its own, as a user starts it: a
// private display with openbox, a world of its own (LOCALAPPDATA,
// XDG_RUNTIME_DIR) with the installation folder in it, and the program's
// windows as the window manager lists them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/storage/settings.h"
#include "tests/support/agent_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"
#include "tests/support/x_server.h"

namespace tovik::test {

// The world's processes but the display's own (Xvfb, openbox).
inline std::vector<pid_t> programs_left(const AgentWorld& world) {
  std::vector<pid_t> left;
  for (pid_t pid : world.processes()) {
    const std::string name = read_proc_file("/proc/" + std::to_string(pid) + "/comm");
    if (name != "Xvfb\n" && name != "openbox\n") left.push_back(pid);
  }
  return left;
}

class DesktopProgram : public ::testing::Test {
 protected:
  static constexpr uint32_t kNormal = 1;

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
    eventually([&] { return programs_left().empty(); }, std::chrono::seconds(30));
  }

  std::vector<pid_t> programs_left() const { return test::programs_left(world_); }

  std::filesystem::path config_dir() const { return world_.local_app_data() / "TovikPellacor"; }
  // Standard error of the n-th start (from 1).
  std::string stderr_of(int start) const {
    return read_file(world_.root() / ("stderr-" + std::to_string(start) + ".txt"));
  }

  // Starts `argv` with the world's environment and `env` on top.
  Subprocess start(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
    Subprocess::Options options;
    const std::filesystem::path home = world_.root() / "home";
    for (const char* folder : {"data", "config", "cache"}) std::filesystem::create_directories(home / folder);
    options.env = {{"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GDK_BACKEND", "x11"},
                   {"MESA_SHADER_CACHE_DISABLE", "true"},
                   // Drawn into the window itself, so a capture of the screen shows the page.
                   {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    for (auto& [name, value] : env) options.env[name] = value;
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
        std::chrono::seconds(30));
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

}  // namespace tovik::test
