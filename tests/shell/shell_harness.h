// The real window of the desktop program in the test's own process: GTK on
// a private X display with a window manager, the web view loading a test
// page through the program's scheme, and test commands beside the window's
// own. The test thread is the window's thread; waits run the main loop.
//
// One display and one GTK per process (ctest runs each test in a process of
// its own); each test builds and ends its own window.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "shell/shell.h"
#include "tests/shell/test_page.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"
#include "tests/support/x11_probe.h"
#include "tests/support/x_server.h"

namespace tovik::test {

using json::Json;

// The process's world: a display with openbox (1366 x 768 unless told), and
// a home of its own (LOCALAPPDATA, XDG_RUNTIME_DIR and the XDG data, configuration and
// cache folders), set before GTK starts.
class ShellEnvironment : public ::testing::Environment {
 public:
  // `screen` is the display's WIDTHxHEIGHTxDEPTH.
  explicit ShellEnvironment(std::string screen = "1366x768x24") : screen_(std::move(screen)) {}
  void SetUp() override;
  void TearDown() override;

  static ShellEnvironment& get();
  const std::filesystem::path& home() const { return home_->path(); }
  X11Client& probe() { return display_->probe(); }

 private:
  std::unique_ptr<UserWorld> home_;
  std::vector<std::unique_ptr<ScopedEnv>> env_;
  std::unique_ptr<TestDisplay> display_;
  std::string screen_;
};

// Runs the main loop until `done` holds; false after `timeout`.
bool run_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = std::chrono::seconds(20));

// Where screenshots go: <build folder>/screenshots/<name>.png.
std::filesystem::path screenshot_path(const std::string& name);

class ShellHarness {
 public:
  struct Options {
    shell::WebAssets assets = test_page_assets();
    std::string start_page = "index.html";
    std::vector<std::string> extra_frame_origins;
    // The policy's whole text instead of the one formed from the hosts.
    std::string content_policy;
    shell::CertificateTrust certificate_trust;
    // Commands of the test's own beside the window's and the harness's.
    std::function<void(desktop::CommandTable&)> commands;
  };

  ShellHarness() : ShellHarness(Options{}) {}
  explicit ShellHarness(Options options);
  ~ShellHarness();

  // Waits until the page has loaded and its test script is ready.
  Status wait_ready();
  // Runs `body` as an async function in the page (its own world, so the
  // page's modules are there) and gives its JSON result; a thrown error
  // fails with its text.
  Result<Json> eval(const std::string& body, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // The value of a script expression in the page; a failure counts as a
  // test failure and reads as "<error>".
  Json read(const std::string& expression);
  // The page's `invoke(name, args)`: {"ok": value} or {"error": text}.
  Json invoke(const std::string& name, const Json& args);

  shell::Shell& shell() { return *shell_; }
  desktop::AppState& state() { return *state_; }
  const std::string& content_policy() const { return content_policy_; }
  // The window as the window manager lists it; none when it does not.
  std::optional<uint32_t> x_window();
  // Addresses the page loaded, in order.
  const std::vector<std::string>& loads() const { return loads_; }
  // How often the agent has been told the window went away.
  int ui_closed() const { return ui_closed_; }

  // The test commands' record of `sink` calls.
  std::vector<std::string> sink_calls();
  // Lets a waiting `hold` of this key answer.
  void release(const std::string& key);

  // A snapshot of the web view, written as PNG; the number of distinct
  // colours it holds (none on failure).
  std::optional<size_t> snapshot(const std::string& name);

 private:
  void add_test_commands();

  std::shared_ptr<desktop::AppState> state_ = std::make_shared<desktop::AppState>();
  desktop::CommandTable table_;
  std::unique_ptr<desktop::WorkerPool> pool_;
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
  std::unique_ptr<shell::Shell> shell_;
  std::string content_policy_;
  std::vector<std::string> loads_;
  bool loaded_ = false;
  int ui_closed_ = 0;

  std::mutex mutex_;
  std::condition_variable released_;
  std::map<std::string, bool> released_keys_;
  bool hold_all_released_ = false;
  std::vector<std::string> sink_;
};

}  // namespace tovik::test
