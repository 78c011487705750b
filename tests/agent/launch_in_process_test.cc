// Launch steps that need a state or a failure the running binary cannot
// be brought to: the agent's code in this process, the real test tool.
#include <gtest/gtest.h>

#include <pthread.h>

#include <filesystem>
#include <memory>
#include <thread>

#include "agent/agent_main.h"
#include "agent/diagnostics_intake.h"
#include "agent/tool_launch.h"
#include "base/json/writer.h"
#include "platform/process.h"
#include "storage/file_digest.h"
#include "tests/support/agent_process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::agent {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// A data folder whose test tool says hello and waits.
fs::path waiting_tool(const test::AgentWorld& world, const std::string& module_id) {
  const fs::path data = world.root() / module_id;
  fs::create_directories(data);
  test::write_file(data / "test-tool-script.json",
                   json::canonical(Json::array(
                       {{{"do", "hello"}, {"module_id", module_id}, {"version", "1.0"}}, {{"do", "sleep"}}})));
  return data;
}

TEST(LaunchInProcess, ASingleInstanceLaunchDropsTheEntryOfAnExitedTool) {
  test::AgentWorld world;
  auto state = std::make_shared<AgentState>();
  state->queue = std::make_shared<AgentQueue>();
  state->queue->path = world.root() / "agent-queue.json";

  // The entry of a tool that has exited, not yet removed by its session.
  auto old = platform::start_in_job(platform::ProcessLaunch{
      .program = "/bin/sh", .arguments = {"-c", "exit 0"}, .working_directory = "/", .environment = {}});
  ASSERT_TRUE(old) << old.error().one_line();
  const uint32_t old_pid = old->process.pid();
  old->job.close();
  state->running_tools["single"].pid = old_pid;

  const fs::path tool = fs::canonical(TOVIK_TEST_TOOL_BINARY);
  protocol::Launch launch{.launch_id = "l-single",
                          .module_id = "single",
                          .version = "1.0",
                          .executable = tool.string(),
                          .executable_sha256 = *storage::sha256_file_hex(tool),
                          .single_instance = true,
                          .components = {},
                          .development = false,
                          .data_directory = waiting_tool(world, "single").string(),
                          .icon_path = "",
                          .diagnostics_policy = {}};
  auto reply = launch_tool_process(state, launch);
  ASSERT_TRUE(reply) << reply.error().one_line();
  ASSERT_EQ(reply->value("ok", false), true) << reply->dump();
  const uint32_t pid = reply->value("pid", 0u);
  EXPECT_NE(pid, old_pid);
  {
    std::lock_guard guard(state->running_tools_mutex);
    ASSERT_EQ(state->running_tools.size(), 1u);
    EXPECT_EQ(state->running_tools.at("single").pid, pid);
  }
  EXPECT_EQ(state->live_sessions.load(), 1u);

  state->begin_ending();
  state->jobs.close_all();
  EXPECT_TRUE(test::eventually([&] { return state->live_sessions.load() == 0; }));
}

TEST(LaunchInProcess, ToolsTheAgentEndsOnItsWayOutRecordNoCrash) {
  // A tool whose connection breaks records its crash; a tool that the
  // agent's own end brings down does not, however its session's read and
  // the agent's end interleave.
  for (bool agent_ends : {false, true}) {
    SCOPED_TRACE(agent_ends ? "the agent ends" : "the tool is killed");
    test::AgentWorld world;
    auto state = std::make_shared<AgentState>();
    state->queue = std::make_shared<AgentQueue>();
    state->queue->path = world.root() / "agent-queue.json";
    const fs::path tool = fs::canonical(TOVIK_TEST_TOOL_BINARY);
    protocol::DiagnosticPolicy recording;
    recording.enabled = true;
    protocol::Launch launch{.launch_id = "l-end",
                            .module_id = "end",
                            .version = "1.0",
                            .executable = tool.string(),
                            .executable_sha256 = *storage::sha256_file_hex(tool),
                            .single_instance = false,
                            .components = {},
                            .development = false,
                            .data_directory = waiting_tool(world, "end").string(),
                            .icon_path = "",
                            .diagnostics_policy = {recording}};
    auto reply = launch_tool_process(state, launch);
    ASSERT_TRUE(reply) << reply.error().one_line();
    const uint32_t pid = reply->value("pid", 0u);
    ASSERT_TRUE(test::eventually([&] {
      std::lock_guard guard(state->running_tools_mutex);
      return state->running_tools.at("end").last_heartbeat.has_value();
    }));

    if (agent_ends) {
      state->begin_ending();
      state->jobs.close_all();
    } else {
      auto opened = platform::OpenedProcess::open(pid);
      ASSERT_TRUE(opened);
      ASSERT_TRUE(opened->terminate());
    }
    ASSERT_TRUE(test::eventually([&] { return state->live_sessions.load() == 0; }));
    std::lock_guard lock(state->queue->mutex);
    if (agent_ends) {
      EXPECT_TRUE(state->queue->records.empty()) << json::write(state->queue->records);
    } else {
      ASSERT_EQ(state->queue->records.size(), 1u);
      EXPECT_EQ(state->queue->records[0].event["message"], "Agent 检测到工具连接意外中断");
    }
  }
}

// Threads started while this lives ask for a stack no system can give, so
// creating one fails as it does when the system is out of threads.
class NoNewThreads {
 public:
  NoNewThreads() {
    pthread_getattr_default_np(&saved_);
    pthread_attr_t huge;
    pthread_attr_init(&huge);
    pthread_attr_setstacksize(&huge, size_t{1} << 60);
    EXPECT_EQ(pthread_setattr_default_np(&huge), 0);
    pthread_attr_destroy(&huge);
  }
  ~NoNewThreads() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

TEST(LaunchInProcess, ASessionThreadThatCannotStartEndsTheAgentAndTheTool) {
  test::AgentWorld world;
  Status result = Error("still running");
  std::thread agent([&] { result = agent_main({"--server", "http://127.0.0.1:9/"}); });
  ASSERT_TRUE(test::eventually([] { return test::control_exchange("{\"type\":\"ping\"}\n").ok(); }));

  const fs::path tool = fs::canonical(TOVIK_TEST_TOOL_BINARY);
  const Json request = {{"type", "launch"},
                        {"launch_id", "l-thread"},
                        {"module_id", "thread"},
                        {"version", "1.0"},
                        {"executable", tool.string()},
                        {"executable_sha256", *storage::sha256_file_hex(tool)},
                        {"single_instance", false},
                        {"data_directory", waiting_tool(world, "thread").string()}};
  {
    NoNewThreads no_threads;
    // No reply: the agent ends.
    EXPECT_EQ(*test::control_exchange(json::canonical(request) + "\n"), "");
    agent.join();
  }
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message(), "start the tool session thread");
  EXPECT_TRUE(result.error().has_code(std::errc::resource_unavailable_try_again)) << result.error().one_line();
  // The tool it started is gone with it (the world checks that nothing of
  // it is left).
}

}  // namespace
}  // namespace tovik::agent
