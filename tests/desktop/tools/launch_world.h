// A world for tool launches end to end: a display with a window manager,
// the fake platform over TLS (catalogue, packages, component releases and
// icons on "localhost"), a signed-in desktop state with the real command
// table, and the real agent, which starts the scripted test tool installed
// from a package of the platform.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/tools/tool_launch.h"
#include "tests/desktop/signed_in.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/agent_process.h"
#include "tests/support/control_client.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_server.h"

namespace tovik::test {

class LaunchWorld {
 public:
  LaunchWorld() : install_(make_test_certificate(certs_.path().string()), "localhost") {
    Status shown = display_.start();
    EXPECT_TRUE(shown) << shown.error().one_line();
    install_.platform().add_account({"user@mail.com", "secret", {{"is_admin", false}}, std::nullopt});
    sign_in_state(install_.platform(), state(), "user@mail.com");
    table_ = [] {
      desktop::CommandTable t;
      desktop::add_tool_commands(t);
      return t;
    }();
    dispatcher_ = std::make_unique<desktop::Dispatcher>(state_ptr(), table_, commands_);
    start_agent();
  }

  ~LaunchWorld() {
    if (agent_ && ::testing::Test::HasFailure())
      ADD_FAILURE() << "agent's standard error:\n" << agent_->standard_error();
    if (agent_ && agent_->running()) {
      (void)control_exchange(R"({"type":"shutdown"})"
                             "\n");
      EXPECT_EQ(agent_->wait_exit(), 0);
    }
  }

  void start_agent() {
    agent_ = std::make_unique<AgentProcess>(agent_world_,
                                            std::vector<std::string>{"--server", install_.platform().base_url()});
    ASSERT_TRUE(agent_->wait_until_serving());
  }

  // The test tool as a package of the platform: bin/tool, whose script
  // (written to its data folder before each launch) says what it does.
  desktop::ReleaseEnvelope publish_test_tool(const std::string& module_id, const std::string& version,
                                             const nlohmann::json& dependencies = nullptr) {
    const PackageFiles files = {{"bin/tool", read_file(TOVIK_TEST_TOOL_BINARY)}};
    const std::string package = tool_package(
        module_manifest(module_id, version, files, "bin/tool",
                        dependencies.is_null() ? std::nullopt : std::optional<nlohmann::json>(dependencies)),
        files);
    return install_.publish_tool(module_id, version, package, files, "bin/tool", dependencies);
  }

  static nlohmann::json envelope(const desktop::ReleaseEnvelope& r) {
    return {{"id", r.id}, {"version", r.version}, {"manifest", r.manifest}, {"signature", r.signature}};
  }
  // The stable catalogue the platform answers from now on.
  void serve_catalogue(const nlohmann::json& tools, int times = -1) {
    install_.platform().script("GET", "/api/v1/catalog?channel=stable",
                               FakePlatform::json_reply(200, {{"categories", nlohmann::json::array()},
                                                              {"featured_module_ids", nlohmann::json::array()},
                                                              {"tools", tools}}),
                               times);
  }

  // What the tool does when it is started next: its script in its data
  // folder under the storage root.
  void script_tool(const std::string& module_id, const nlohmann::json& steps) {
    std::filesystem::create_directories(install_.root() / "data" / module_id);
    write_file(install_.root() / "data" / module_id / "test-tool-script.json", json::canonical(steps));
  }
  // A tool that shows a window (its id to `window_file`), says hello and
  // runs until its job ends.
  nlohmann::json windowed_tool(const std::string& module_id, const std::string& version,
                               const std::filesystem::path& window_file) const {
    return nlohmann::json::array({{{"do", "window"}, {"kind", "normal"}, {"id_file", window_file.string()}},
                                  {{"do", "hello"}, {"module_id", module_id}, {"version", version}},
                                  {{"do", "sleep"}}});
  }

  // A command's answer text, or its error text.
  std::string call(const std::string& name, const std::string& module_id) {
    auto r = desktop::call_command(*dispatcher_, name, nlohmann::json{{"moduleId", module_id}});
    return r ? r->text() : r.error().message();
  }

  // The running status item of the module, null when not listed.
  nlohmann::json status_item(const std::string& module_id) {
    auto reply = control_exchange(R"({"type":"running_status"})"
                                  "\n");
    if (!reply) return nullptr;
    auto value = json::parse(*reply);
    if (!value) return nullptr;
    for (const auto& item : (*value)["items"]) {
      if (item["module_id"] == module_id) return item;
    }
    return nullptr;
  }

  desktop::AppState& state() { return install_.state(); }
  std::shared_ptr<desktop::AppState> state_ptr() {
    return std::shared_ptr<desktop::AppState>(std::shared_ptr<desktop::AppState>{}, &install_.state());
  }
  InstallWorld& install() { return install_; }
  X11Client& probe() { return display_.probe(); }
  AgentProcess& agent() { return *agent_; }
  std::filesystem::path root() const { return install_.root(); }
  const std::filesystem::path& dir() const { return install_.dir(); }

 private:
  AgentWorld agent_world_;
  TestDisplay display_;
  TempDir certs_;
  InstallWorld install_;
  desktop::CommandTable table_;
  desktop::WorkerPool commands_{8};
  std::unique_ptr<desktop::Dispatcher> dispatcher_;
  std::unique_ptr<AgentProcess> agent_;
};

}  // namespace tovik::test
