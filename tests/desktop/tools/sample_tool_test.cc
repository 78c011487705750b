// A sample tool of the local platform, installed from it by the desktop's
// own install and launched by the real agent, whose copy sits beside the
// deployment.json the server wrote: its hello and heartbeats make it
// healthy, its window comes forward through its activation pipe, its start
// event reaches the server's diagnostics redacted, and the agent's shutdown
// ends it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/uuid.h"
#include "desktop/services/catalog.h"
#include "desktop/tools/agent_client.h"
#include "desktop/tools/install.h"
#include "tests/desktop/tools/local_world.h"
#include "tests/support/agent_process.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"
#include "tests/support/x_server.h"

namespace tovik {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

Json status_item(const std::string& module_id) {
  auto reply = desktop::agent_request(desktop::running_status_request());
  if (!reply || !reply->contains("items")) return nullptr;
  for (const Json& item : (*reply)["items"]) {
    if (item.value("module_id", "") == module_id) return item;
  }
  return nullptr;
}

std::optional<uint32_t> window_of(test::X11Client& probe, uint32_t pid) {
  for (uint32_t window : probe.client_stacking()) {
    if (probe.window_pid(window) == pid) return window;
  }
  return std::nullopt;
}

void screenshot(const std::string& name) {
  const fs::path path = fs::path(TOVIK_SCREENSHOT_DIR) / (name + ".png");
  fs::create_directories(path.parent_path());
  auto import = test::Subprocess::start({"/usr/bin/import", "-window", "root", path.string()}, {});
  ASSERT_TRUE(import);
  EXPECT_EQ(import->wait(30s), 0);
}

TEST(SampleTool, LaunchedByTheAgentFromTheLocalPlatform) {
  test::TestDisplay display;
  ASSERT_TRUE(display.start("1024x768x24"));
  test::AgentWorld agent_world;
  test::LocalWorld world;
  ASSERT_NE(world.sign_in().find("is_admin"), std::string::npos);
  Json catalog = world.value("catalog");
  auto tool = json::decode_value<desktop::CatalogTool>(*test::tool_of(catalog, "tovik-sample-hello"));
  ASSERT_TRUE(tool && tool->release);
  auto installed = desktop::install_tool_release(world.state(), "tovik-sample-hello", *tool->release);
  ASSERT_TRUE(installed) << installed.error().one_line();

  // The agent as an installation places it: beside deployment.json, whose
  // CA file lets its uploads reach the local server.
  const fs::path agent_binary = world.dir() / "program" / "TovikAgent";
  fs::copy_file(TOVIK_AGENT_BINARY, agent_binary);
  test::AgentProcess agent(agent_world, agent_binary, {"--server", world.run().server().base_url()});
  ASSERT_TRUE(agent.wait_until_serving()) << agent.standard_error();

  protocol::Launch launch;
  launch.launch_id = uuid_v4();
  launch.module_id = installed->module_id;
  launch.version = installed->version;
  launch.executable = installed->executable.string();
  launch.executable_sha256 = installed->executable_sha256;
  launch.single_instance = installed->single_instance;
  Json request = desktop::launch_request(launch);
  request["diagnostics_policy"] = {{"enabled", true},
                                   {"device_sampled", true},
                                   {"sample_rate_bps", 10000},
                                   {"upload_interval_minutes", 1},
                                   {"local_retention_hours", 72},
                                   {"policy_version", 1}};
  auto launched = desktop::agent_request(request);
  ASSERT_TRUE(launched) << launched.error().one_line() << "\n" << agent.standard_error();
  ASSERT_TRUE((*launched)["pid"].is_number()) << launched->dump() << "\n" << agent.standard_error();
  const uint32_t pid = (*launched)["pid"];

  // Hello and heartbeats: the agent reports it healthy; its window shows.
  EXPECT_TRUE(test::eventually([&] { return status_item("tovik-sample-hello").value("healthy", false); }, 30s))
      << agent.standard_error();
  test::X11Client& probe = display.probe();
  ASSERT_TRUE(test::eventually([&] { return window_of(probe, pid).has_value(); }, 30s));
  EXPECT_EQ(probe.window_title(*window_of(probe, pid)), "示例问候");
  screenshot("sample-tool-started");

  // Another window on top; activation through the tool's own pipe brings
  // the tool's window forward.
  auto other = probe.show_window(test::TestWindowKind::kNormal, 1, "another window");
  ASSERT_TRUE(other);
  ASSERT_TRUE(test::eventually([&] { return probe.active_window() == *other; }, 10s));
  auto activated = desktop::agent_request(desktop::activate_existing_request("tovik-sample-hello"));
  ASSERT_TRUE(activated) << activated.error().one_line();
  EXPECT_EQ((*activated)["status"], "activated");
  EXPECT_TRUE(test::eventually([&] { return probe.active_window() == window_of(probe, pid); }, 10s));
  screenshot("sample-tool-activated");

  // The start event reaches the server's runtime diagnostics with the
  // e-mail address in its message masked.
  const fs::path received = world.run().server().files().diagnostics() / "runtime.jsonl";
  ASSERT_TRUE(test::eventually([&] { return read(received).find("示例工具已启动") != std::string::npos; }, 150s))
      << agent.standard_error();
  auto line = json::parse(read(received).substr(0, read(received).find('\n')));
  ASSERT_TRUE(line);
  EXPECT_EQ((*line)["body"]["process_id"], pid);
  EXPECT_EQ((*line)["body"]["events"][0]["summary"], "示例工具已启动");
  EXPECT_EQ(read(received).find("sample@mail.example"), std::string::npos) << read(received);
  EXPECT_NE((*line)["body"]["events"][0]["message"].get<std::string>().find("示例问候 1.0.0 已启动"),
            std::string::npos);
  bool shown = false;
  for (const std::string& text : world.run().console())
    shown = shown || text.find("示例工具已启动") != std::string::npos;
  EXPECT_TRUE(shown);

  // The agent's shutdown ends the tool with its job.
  EXPECT_TRUE(desktop::agent_request(desktop::shutdown_request()));
  EXPECT_EQ(agent.wait_exit(20s), 0);
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(static_cast<pid_t>(pid)); }, 10s));
}

}  // namespace
}  // namespace tovik
