// Stop, bringing forward and the running status against the real agent and
// the scripted test tool; window activation under a display and window
// manager of the test's own.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/writer.h"
#include "tests/support/agent_tools.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x11_probe.h"
#include "tests/support/x_server.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

constexpr uint32_t kNormalState = 1;
constexpr uint32_t kIconicState = 3;

class ToolControl : public AgentToolTest {
 protected:
  // Launches a tool running `steps`, then sleeping; waits for its hello.
  pid_t start_tool(const std::string& module_id, Json steps, bool development = false) {
    steps.push_back({{"do", "sleep"}});
    Json body = launch(module_id, "7d2c0a51-0000-4000-8000-" + std::to_string(100000000000 + ++launches_),
                       tool_folder(module_id, steps));
    body["development"] = development;
    const pid_t pid = pid_of(request(body));
    EXPECT_TRUE(eventually([&] { return status_item(module_id).value("healthy", false); }))
        << module_id << " never said hello";
    return pid;
  }

  static Json activation_pipe(const std::string& suffix, const std::string& answer) {
    return {{"do", "activation_pipe"}, {"suffix", suffix}, {"answer", answer}};
  }

  Json activate(const std::string& module_id) {
    return request({{"type", "activate_existing"}, {"module_id", module_id}});
  }

  static Json unresponsive(const std::string& error) {
    return {{"error", error}, {"ok", false}, {"status", "unresponsive"}};
  }

  fs::path marker(const std::string& name) const { return world_.root() / name; }

  int launches_ = 0;
};

TEST_F(ToolControl, StopEndsTheToolAndEverythingItStarted) {
  start_agent();
  const pid_t tool =
      start_tool("stopped", Json::array({hello("stopped"), {{"do", "spawn"}, {"pid_file", marker("g").string()}}}));
  const pid_t grandchild = read_pid_file(marker("g"));

  EXPECT_EQ(request_text({{"type", "stop"}, {"module_id", "stopped"}, {"development_only", false}}),
            "{\"ok\":true,\"stopped\":true}\n");
  EXPECT_TRUE(process_gone(tool));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
  EXPECT_EQ(request({{"type", "running_status"}}), Json({{"items", Json::array()}, {"ok", true}}));
  // The session ended by the broken pipe, not by a failure.
  EXPECT_EQ(agent_->standard_error().find("tool session failed"), std::string::npos) << agent_->standard_error();
  shutdown();
}

TEST_F(ToolControl, StopOfAModuleThatDoesNotRun) {
  start_agent();
  for (bool development_only : {false, true}) {
    EXPECT_EQ(request({{"type", "stop"}, {"module_id", "absent"}, {"development_only", development_only}}),
              Json({{"ok", true}, {"stopped", false}}));
  }
  shutdown();
}

TEST_F(ToolControl, DevelopmentOnlyStopSparesARegularTool) {
  start_agent();
  const pid_t regular = start_tool("regular", Json::array({hello("regular")}));
  const pid_t local = start_tool("local", Json::array({hello("local")}), /*development=*/true);

  EXPECT_EQ(request({{"type", "stop"}, {"module_id", "regular"}, {"development_only", true}}),
            Json({{"error", "拒绝停止正式工具实例"}, {"ok", false}}));
  EXPECT_FALSE(process_gone(regular));
  EXPECT_EQ(status_item("regular").value("healthy", false), true);

  EXPECT_EQ(request({{"type", "stop"}, {"module_id", "local"}, {"development_only", true}}),
            Json({{"ok", true}, {"stopped", true}}));
  EXPECT_TRUE(process_gone(local));
  EXPECT_EQ(status_item("local"), Json());
  shutdown();
  EXPECT_TRUE(eventually([&] { return process_gone(regular); }));
}

TEST_F(ToolControl, ActivationOfAModuleThatDoesNotRun) {
  start_agent();
  EXPECT_EQ(request_text({{"type", "activate_existing"}, {"module_id", "absent"}}),
            "{\"ok\":true,\"pid\":null,\"status\":\"not_running\"}\n");
  shutdown();
}

TEST_F(ToolControl, ActivationThroughTheToolsPipe) {
  start_agent();
  const struct {
    const char* answer;
    const char* error;  // none: activated
  } cases[] = {
      {"ok", nullptr},
      {"false", "工具拒绝恢复窗口"},
      {"garbage", "decode pipe message"},
      {"close", "decode pipe message"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const std::string module = std::string("pipe-") + c.answer;
    const fs::path heard_again = marker(module + ".again");
    const pid_t pid = start_tool(module, Json::array({activation_pipe(module, c.answer),
                                                      hello(module),
                                                      {{"do", "wait_file"}, {"path", heard_again.string()}},
                                                      {{"do", "heartbeat"}}}));
    EXPECT_EQ(status_item(module).value("activation_ready", false), true);
    const auto start = std::chrono::steady_clock::now();
    if (!c.error) {
      EXPECT_EQ(request_text({{"type", "activate_existing"}, {"module_id", module}}),
                "{\"ok\":true,\"pid\":" + std::to_string(pid) + ",\"status\":\"activated\"}\n");
      EXPECT_EQ(status_item(module).value("healthy", false), true);
    } else {
      EXPECT_EQ(activate(module), unresponsive(c.error));
      // A failed activation marks the tool unhealthy until it is heard again.
      EXPECT_EQ(status_item(module).value("healthy", true), false);
      write_file(heard_again, "");
      EXPECT_TRUE(eventually([&] { return status_item(module).value("healthy", false); }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1500ms);
  }
  shutdown();
}

TEST_F(ToolControl, ASilentActivationPipeIsUnresponsiveAfterTwoSeconds) {
  start_agent();
  const fs::path heard_again = marker("again");
  const pid_t pid = start_tool("silent", Json::array({activation_pipe("silent", "nothing"),
                                                      hello("silent"),
                                                      {{"do", "wait_file"}, {"path", heard_again.string()}},
                                                      {{"do", "heartbeat"}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(activate("silent"), unresponsive("工具无响应"));
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 1900ms);
  EXPECT_LT(took, 3500ms);

  EXPECT_EQ(status_item("silent"), Json({{"activation_ready", true},
                                         {"development", false},
                                         {"healthy", false},
                                         {"module_id", "silent"},
                                         {"pid", pid}}));
  write_file(heard_again, "");
  EXPECT_TRUE(eventually([&] { return status_item("silent").value("healthy", false); }));
  // The agent still serves while the abandoned exchange waits.
  EXPECT_EQ(request({{"type", "ping"}}).value("ok", false), true);
  shutdown();
}

TEST_F(ToolControl, AnActivationPipeNobodyServesFailsAtOnce) {
  start_agent();
  const std::string gone = (world_.runtime() / "tovik-pellacor" / "TovikPellacor.Activation.gone").string();
  start_tool("gone",
             Json::array(
                 {{{"do", "hello"}, {"module_id", "gone"}, {"version", "1.0"}, {"set", {{"activation_pipe", gone}}}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(activate("gone"), unresponsive("工具激活管道无响应"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1000ms);
  EXPECT_EQ(status_item("gone").value("healthy", true), false);
  shutdown();
}

TEST_F(ToolControl, WithoutADisplayAToolWithoutPipeHasNoWindow) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  start_agent();
  start_tool("headless", Json::array({hello("headless")}));
  EXPECT_EQ(activate("headless"), unresponsive("无法恢复工具窗口"));
  // A window that cannot be found does not make the tool unhealthy.
  EXPECT_EQ(status_item("headless").value("healthy", false), true);
  shutdown();
}

class ToolWindowControl : public ToolControl {
 protected:
  void SetUp() override {
    ToolControl::SetUp();
    auto started = display_.start();
    ASSERT_TRUE(started) << started.error().one_line();
  }
  X11Client& probe() { return display_.probe(); }

  // The tools end before their display does.
  void TearDown() override {
    if (agent_ && agent_->running()) shutdown();
  }

  TestDisplay display_;
};

TEST_F(ToolWindowControl, AMinimizedToolWindowIsRestoredAndBecomesActive) {
  start_agent();
  const fs::path id_file = marker("window.id");
  const pid_t pid = start_tool(
      "windowed",
      Json::array({hello("windowed"), {{"do", "window"}, {"kind", "minimized"}, {"id_file", id_file.string()}}}));
  const uint32_t window = static_cast<uint32_t>(read_pid_file(id_file));
  // Minimised as the window manager sees it, before the activation. The
  // manager gives up the active window a moment after it marks the window
  // iconic, so both are awaited.
  ASSERT_TRUE(eventually([&] { return probe().wm_state(window) == kIconicState; }));
  ASSERT_TRUE(eventually([&] { return probe().active_window() != window; }));

  EXPECT_EQ(activate("windowed"), Json({{"ok", true}, {"pid", pid}, {"status", "activated"}}));
  EXPECT_TRUE(eventually([&] { return probe().active_window() == window; }));
  EXPECT_EQ(probe().wm_state(window), kNormalState);
}

TEST_F(ToolWindowControl, AToolWithOnlyAnOwnedDialogCannotBeRestored) {
  start_agent();
  const fs::path id_file = marker("dialog.id");
  start_tool("dialog",
             Json::array({hello("dialog"), {{"do", "window"}, {"kind", "dialog"}, {"id_file", id_file.string()}}}));
  const uint32_t dialog = static_cast<uint32_t>(read_pid_file(id_file));
  ASSERT_EQ(probe().wm_state(dialog), kNormalState);

  EXPECT_EQ(activate("dialog"), unresponsive("无法恢复工具窗口"));
  EXPECT_EQ(status_item("dialog").value("healthy", false), true);
}

}  // namespace
}  // namespace tovik::test
