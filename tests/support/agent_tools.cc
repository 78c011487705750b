/*
 * Prepares the test tool, starts an agent and speaks to it in JSON, one connection per request.
 * SetUp() must have run before launch(), which sends the tool's path and digest, and start_agent()
 * before anything is requested. Failed exchanges are recorded as test failures and yield an empty
 * value, so the helpers return normally and the test goes on.
 */
#include "tests/support/agent_tools.h"

#include "base/json/record.h"
#include "base/json/writer.h"
#include "storage/file_digest.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::test {

namespace fs = std::filesystem;
using json::Json;

void AgentToolTest::SetUp() {
  tool_ = fs::canonical(TOVIK_TEST_TOOL_BINARY);
  tool_sha_ = *storage::sha256_file_hex(tool_);
}

void AgentToolTest::start_agent(std::map<std::string, std::string> env) {
  agent_ = std::make_unique<AgentProcess>(world_, std::vector<std::string>{"--server", "http://127.0.0.1:9/"}, env);
  // ASSERT_TRUE leaves only this function; the calling test continues unless it checks for a fatal
  // failure itself.
  ASSERT_TRUE(agent_->wait_until_serving());
}

fs::path AgentToolTest::tool_folder(const std::string& name, const Json& script) {
  fs::path dir = world_.root() / name;
  fs::create_directories(dir);
  write_file(dir / "test-tool-script.json", json::canonical(script));
  return dir;
}

Json AgentToolTest::launch(const std::string& module_id, const std::string& launch_id, const fs::path& data_dir) const {
  return Json{{"type", "launch"},
              {"launch_id", launch_id},
              {"module_id", module_id},
              {"version", "1.0"},
              {"executable", tool_.string()},
              {"executable_sha256", tool_sha_},
              {"single_instance", false},
              {"data_directory", data_dir.string()}};
}

Json AgentToolTest::hello(const std::string& module_id) {
  return {{"do", "hello"}, {"module_id", module_id}, {"version", "1.0"}};
}

std::string AgentToolTest::request_text(const Json& body) {
  auto reply = control_exchange(json::canonical(body) + "\n");
  if (!reply) {
    ADD_FAILURE() << reply.error().one_line();
    return "";
  }
  return *reply;
}

Json AgentToolTest::request(const Json& body) {
  const std::string reply = request_text(body);
  auto value = json::parse(reply);
  if (!value) {
    ADD_FAILURE() << "reply: " << reply;
    return nullptr;
  }
  return *value;
}

Json AgentToolTest::status_item(const std::string& module_id) {
  Json reply = request({{"type", "running_status"}});
  for (const Json& item : reply["items"]) {
    if (item["module_id"] == module_id) return item;
  }
  return nullptr;
}

void AgentToolTest::shutdown() {
  EXPECT_EQ(request({{"type", "shutdown"}}), Json({{"ok", true}}));
  // A timeout gives no exit code, which is unequal to 0, so an agent that lingers fails here too.
  EXPECT_EQ(agent_->wait_exit(), 0);
}

pid_t AgentToolTest::pid_of(const Json& reply) {
  // A reply without "ok" counts as false. The test continues after the failure, and a reply
  // without a pid then yields 0.
  EXPECT_EQ(reply.value("ok", false), true) << reply.dump();
  return reply.value("pid", 0);
}

}  // namespace tovik::test
