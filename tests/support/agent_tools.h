// A fixture for tests that launch the scripted test tool through the real
// agent and talk to it over the control pipe.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/json/basics.h"
#include "tests/support/agent_process.h"

namespace tovik::test {

class AgentToolTest : public ::testing::Test {
 protected:
  void SetUp() override;

  void start_agent(std::map<std::string, std::string> env = {});

  // A data folder holding the tool's script.
  std::filesystem::path tool_folder(const std::string& name, const json::Json& script);

  // A launch request of the test tool, version "1.0".
  json::Json launch(const std::string& module_id, const std::string& launch_id,
                    const std::filesystem::path& data_dir) const;

  static json::Json hello(const std::string& module_id);

  // One request; the reply as the agent wrote it, and parsed.
  std::string request_text(const json::Json& body);
  json::Json request(const json::Json& body);

  // The module's running-status item, null when it is not listed.
  json::Json status_item(const std::string& module_id);

  void shutdown();

  // The tool's pid from a successful launch reply.
  static pid_t pid_of(const json::Json& reply);

  AgentWorld world_;
  std::unique_ptr<AgentProcess> agent_;
  std::filesystem::path tool_;
  std::string tool_sha_;
};

}  // namespace tovik::test
