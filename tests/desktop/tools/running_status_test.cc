// The running-status queries: against a scripted agent for each kind of
// reply, and against the real agent with the test tool.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/tools/running_status.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_tools.h"
#include "tests/support/expect.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using json::Json;
using test::FakeAgent;
using test::line;
using test::RecordedPauses;
using namespace std::chrono_literals;

// No test here starts a server at this address; merge_runtime_status takes one and the expected
// results do not depend on it answering.
const std::string kServer = "http://127.0.0.1:9/";

// The items are pasted in as raw JSON text, so a case can hand over entries of any shape. The
// result has no final newline; the scripts add it when they send it.
std::string status_reply(const std::string& items) { return R"({"items":)" + items + R"(,"ok":true})"; }

// The merge works in place on the catalogue. Each tool that is an object gets a runtime_status
// built from the item with its module_id, or just running false when there is none, and running is
// set to true when the item's pid is a JSON number. For the tool {"module_id":7} the lookup key is
// the empty text, so the item with module_id "" and pid 9 is attached to it.
TEST(MergeRuntimeStatus, TheAgentsItemsGoToTheirTools) {
  // Shared by several cases. It has no running member, so the true in the first case's result
  // comes from the numeric pid 42.
  const std::string a = R"({"activation_ready":false,"development":false,"healthy":true,"module_id":"a","pid":42})";
  const struct {
    const char* what;
    std::string catalog;
    std::optional<std::string> status;  // the running-status reply; none: closed without one
    // Compared as text with the canonical writer's output, so members must be in sorted order and
    // without spaces.
    std::string merged;
  } cases[] = {
      {"a tool reported with a pid, one not reported", R"({"tools":[{"module_id":"a"},{"extra":1,"module_id":"b"}]})",
       status_reply("[" + a + "]"),
       R"({"tools":[{"module_id":"a","runtime_status":{"activation_ready":false,"development":false,"healthy":true,"module_id":"a","pid":42,"running":true}},{"extra":1,"module_id":"b","runtime_status":{"running":false}}]})"},
      {"an existing status is replaced", R"({"tools":[{"module_id":"b","runtime_status":{"running":true,"pid":1}}]})",
       status_reply("[]"), R"({"tools":[{"module_id":"b","runtime_status":{"running":false}}]})"},
      {"a tool without a text module_id is looked up under the empty text",
       R"({"tools":[{"name":"x"},{"module_id":7}]})", status_reply(R"([{"module_id":"","pid":9}])"),
       R"({"tools":[{"name":"x","runtime_status":{"module_id":"","pid":9,"running":true}},{"module_id":7,"runtime_status":{"module_id":"","pid":9,"running":true}}]})"},
      {"of two items of one module the later wins", R"({"tools":[{"module_id":"a"}]})",
       status_reply(R"([{"module_id":"a","pid":1},{"module_id":"a","pid":2}])"),
       R"({"tools":[{"module_id":"a","runtime_status":{"module_id":"a","pid":2,"running":true}}]})"},
      {"a pid that is not a number leaves running out", R"({"tools":[{"module_id":"a"}]})",
       status_reply(R"([{"module_id":"a","pid":null,"running":false}])"),
       R"({"tools":[{"module_id":"a","runtime_status":{"module_id":"a","pid":null,"running":false}}]})"},
      {"any number counts", R"({"tools":[{"module_id":"a"}]})", status_reply(R"([{"module_id":"a","pid":1.5}])"),
       R"({"tools":[{"module_id":"a","runtime_status":{"module_id":"a","pid":1.5,"running":true}}]})"},
      {"items without a text module_id are left out", R"({"tools":[{"module_id":"a"}]})",
       status_reply(R"([{"pid":1},{"module_id":null,"pid":2},3])"),
       R"({"tools":[{"module_id":"a","runtime_status":{"running":false}}]})"},
      {"items not a list: nothing runs", R"({"tools":[{"module_id":"a"}]})", R"({"ok":true,"items":"none"})",
       R"({"tools":[{"module_id":"a","runtime_status":{"running":false}}]})"},
      {"an agent failure leaves the catalogue", R"({"tools":[{"module_id":"a"}]})", std::nullopt,
       R"({"tools":[{"module_id":"a"}]})"},
      {"tools not a list", R"({"tools":{"module_id":"a"}})", status_reply("[" + a + "]"),
       R"({"tools":{"module_id":"a"}})"},
      {"no tools", R"({"categories":[]})", status_reply("[" + a + "]"), R"({"categories":[]})"},
      {"a catalogue that is no object", R"([{"module_id":"a"}])", status_reply("[" + a + "]"),
       R"([{"module_id":"a"}])"},
      {"tools that are no objects stay as they are", R"({"tools":[null,"a",{"module_id":"a"}]})",
       status_reply(R"([{"module_id":"a","pid":1}])"),
       R"({"tools":[null,"a",{"module_id":"a","runtime_status":{"module_id":"a","pid":1,"running":true}}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A new world and agent for each case keep the recorded requests apart. The agent is declared
    // second and so is destroyed first, while its world still exists.
    test::AgentWorld world;
    // The ping succeeds in every case, so the case without a status is a failure of the status
    // query alone and not of reaching the agent.
    FakeAgent agent(test::by_type(
        {{"ping", line(R"({"ok":true})")},
         {"running_status", FakeAgent::Answer{c.status ? *c.status + "\n" : std::optional<std::string>()}}}));
    // The result is dereferenced unchecked, so each catalogue text must be valid JSON, even where
    // its shape is odd.
    Json catalog = *json::parse(c.catalog);
    merge_runtime_status(kServer, catalog);
    EXPECT_EQ(json::canonical(catalog), c.merged);
    // Exactly one ping and one query in every case: a catalogue without a tools list does not save
    // the query, and a query closed without a reply is not repeated.
    EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "running_status"}));
  }
}

// The failure to reach an agent is not reported to the caller; what can be checked is that the
// catalogue gains no runtime_status at all, not even running false.
TEST(MergeRuntimeStatus, AnAgentThatCannotBeStartedLeavesTheCatalogue) {
  test::AgentWorld world;
  // Beside the test program there is no agent to start.
  RecordedPauses pauses;
  Json catalog = {{"tools", Json::array({{{"module_id", "a"}}})}};
  // A copy taken before the call, since the merge changes its argument.
  const Json before = catalog;
  // The recorded pauses stand in for real ones, so the attempts to reach an agent do not slow the
  // test.
  merge_runtime_status(kServer, catalog, pauses.settings());
  EXPECT_EQ(catalog, before);
}

// A scripted agent whose running-status replies follow a list, one per
// request; the last one repeats.
FakeAgent::Script replies_in_order(std::vector<std::optional<std::string>> replies) {
  // Held through shared pointers, so copies of the returned script draw on one list and one mutex
  // instead of each starting again from the first reply.
  auto left = std::make_shared<std::deque<std::optional<std::string>>>(replies.begin(), replies.end());
  auto mutex = std::make_shared<std::mutex>();
  return [left, mutex](const std::string& request) {
    // The health wait and the pid lookup send the status query without a ping before it; any other
    // request type fails the test here.
    EXPECT_EQ(test::type_of(request), "running_status");
    std::lock_guard lock(*mutex);
    // The list must hold at least one reply. Since the last one is never removed, front() stays
    // valid: {starting, healthy} gives starting, healthy, healthy and so on.
    std::optional<std::string> next = left->front();
    if (left->size() > 1) left->pop_front();
    return FakeAgent::Answer{next ? std::optional<std::string>(*next + "\n") : std::nullopt};
  };
}

// A poll looks for the first item that has both module "m" and pid 7. If there is none, the
// process counts as gone and the wait fails at once; if it is there, only the JSON value true for
// healthy ends the wait with success. A failed or unreadable reply says nothing about the process,
// so polling goes on. The limit is 300 polls with a pause of 100 ms after each, 30 seconds in all.
TEST(WaitToolHealthy, PollsUntilTheLaunchedProcessIsHealthy) {
  const std::string healthy = status_reply(R"([{"healthy":true,"module_id":"m","pid":7}])");
  const std::string starting = status_reply(R"([{"healthy":false,"module_id":"m","pid":7}])");
  const struct {
    const char* what;
    std::vector<std::optional<std::string>> replies;
    // Either "<ok>" for success or the text of the error.
    std::string result;
    // The number of requests the agent must have seen; 300 means that the wait ran to its limit.
    size_t polls;
  } cases[] = {
      {"healthy at once", {healthy}, "<ok>", 1},
      {"healthy after two polls", {starting, starting, healthy}, "<ok>", 3},
      {"failed requests are polled through", {std::nullopt, std::string("garbage"), healthy}, "<ok>", 3},
      {"the first item of the process decides",
       {status_reply(R"([{"healthy":false,"module_id":"m","pid":7},{"healthy":true,"module_id":"m","pid":7}])")},
       "工具启动超时，请重试",
       300},
      {"another module's health does not count",
       {status_reply(R"([{"healthy":true,"module_id":"x","pid":7},{"healthy":false,"module_id":"m","pid":7}])"),
        healthy},
       "<ok>",
       2},
      {"healthy must be the JSON true",
       {status_reply(R"([{"healthy":"true","module_id":"m","pid":7}])")},
       "工具启动超时，请重试",
       300},
      {"stays unhealthy", {starting}, "工具启动超时，请重试", 300},
      {"listed with another pid",
       {status_reply(R"([{"healthy":true,"module_id":"m","pid":8}])")},
       "工具进程在启动期间退出",
       1},
      {"a pid as text is no pid",
       {status_reply(R"([{"healthy":true,"module_id":"m","pid":"7"}])")},
       "工具进程在启动期间退出",
       1},
      {"gone from the list after starting", {starting, status_reply("[]")}, "工具进程在启动期间退出", 2},
      {"items not a list", {std::string(R"({"ok":true})")}, "工具进程在启动期间退出", 1},
      {"never reachable", {std::nullopt}, "工具启动超时，请重试", 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    FakeAgent agent(replies_in_order(c.replies));
    RecordedPauses pauses;
    // The 7 is the launched process's pid, which the replies above match or miss on purpose.
    EXPECT_EQ(test::chain_of(wait_tool_healthy("m", 7, pauses.settings())), c.result);
    EXPECT_EQ(agent.requests().size(), c.polls);
    // A pause follows each poll that did not decide.
    EXPECT_EQ(pauses.count(100ms), c.result == "工具启动超时，请重试" ? 300u : c.polls - 1);
  }
}

// The search stops at the first item of the module, whatever its pid. With pid null first and 7
// second the answer is none, and 0 is not accepted as a process either.
TEST(FindRunningPid, TheFirstItemOfTheModuleDecides) {
  const struct {
    const char* what;
    std::optional<std::string> reply;
    std::optional<uint32_t> pid;
  } cases[] = {
      {"listed", status_reply(R"([{"module_id":"x","pid":1},{"module_id":"m","pid":7}])"), 7u},
      {"first item's pid null", status_reply(R"([{"module_id":"m","pid":null},{"module_id":"m","pid":7}])"),
       std::nullopt},
      {"pid 0", status_reply(R"([{"module_id":"m","pid":0}])"), std::nullopt},
      {"not listed", status_reply(R"([{"module_id":"x","pid":1}])"), std::nullopt},
      {"items not a list", std::string(R"({"items":{},"ok":true})"), std::nullopt},
      {"no reply", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    FakeAgent agent(replies_in_order({c.reply}));
    EXPECT_EQ(find_running_pid("m"), c.pid);
  }
  // The agents of the loop ended with their scopes, so nothing answers in this new world.
  test::AgentWorld world;
  RecordedPauses pauses;
  EXPECT_EQ(find_running_pid("m", pauses.settings()), std::nullopt);  // no agent
}

// Adds nothing to the shared fixture; it gives the test its suite name.
class RunningStatusOfTheRealAgent : public test::AgentToolTest {};

// One real process is followed through all three queries: listed but unhealthy, healthy after its
// hello, then gone after the stop. The stages depend on each other and cannot be reordered.
TEST_F(RunningStatusOfTheRealAgent, ALaunchedToolFromStartToStop) {
  start_agent();
  // The tool waits for this file before it says hello, so the test decides when it can become
  // healthy.
  const auto gate = world_.root() / "say-hello";
  // Launched as the desktop launches.
  protocol::Launch launch;
  launch.launch_id = "5b1c0a51-0000-4000-8000-000000000001";
  launch.module_id = "m";
  launch.version = "1.0";
  launch.executable = tool_.string();
  launch.executable_sha256 = tool_sha_;
  // The tool's script: wait for the gate, say hello, then sleep, which keeps the process alive
  // until it is stopped.
  launch.data_directory =
      tool_folder("m", Json::array({{{"do", "wait_file"}, {"path", gate.string()}}, hello("m"), {{"do", "sleep"}}}))
          .string();
  auto launched = agent_request(launch_request(launch));
  ASSERT_TRUE(launched) << launched.error().one_line();
  const pid_t pid = pid_of(*launched);
  const auto upid = static_cast<uint32_t>(pid);
  // Listed but not yet healthy: the wait goes on until the hello.
  RecordedPauses pauses;
  // The pauses take no time, so once the gate opens the pause waits, with a
  // deadline, for the agent to have the hello: the next poll must see it,
  // however slowly the tool starts on a busy machine.
  EXPECT_TRUE(wait_tool_healthy("m", upid, pauses.settings([&](size_t number) {
    // The gate stays shut until the pause numbered 2, so the polls before it find the tool listed
    // and unhealthy.
    if (number != 2) return;
    test::write_file(gate, "");
    EXPECT_TRUE(test::eventually([&] {
      const Json item = status_item("m");
      // The status can be something other than an object while the tool is not listed, and value()
      // may only be called on an object.
      return item.is_object() && item.value("healthy", false);
    }));
  })));
  // Shows that the wait really polled through the unhealthy state; returning at the first poll
  // would leave fewer pauses.
  EXPECT_GE(pauses.total(), 2u);
  EXPECT_EQ(find_running_pid("m"), upid);

  // Tool "n" was never launched and shows the other outcome of the same merge.
  Json catalog = {{"tools", Json::array({{{"module_id", "m"}}, {{"module_id", "n"}}})}};
  merge_runtime_status(kServer, catalog);
  EXPECT_EQ(catalog["tools"][0]["runtime_status"], Json({{"activation_ready", false},
                                                         {"development", false},
                                                         {"healthy", true},
                                                         {"module_id", "m"},
                                                         {"pid", pid},
                                                         {"running", true}}));
  EXPECT_EQ(catalog["tools"][1]["runtime_status"], Json({{"running", false}}));

  EXPECT_EQ(request({{"type", "stop"}, {"module_id", "m"}, {"development_only", false}}),
            Json({{"ok", true}, {"stopped", true}}));
  // The real pauses are used here; a process missing from the list ends the wait at the poll that
  // notices it.
  EXPECT_EQ(test::message_of(wait_tool_healthy("m", upid)), "工具进程在启动期间退出");
  EXPECT_EQ(find_running_pid("m"), std::nullopt);
  // The same catalogue is merged again, so the healthy status from before must be replaced as a
  // whole, with no old pid or healthy member left behind.
  merge_runtime_status(kServer, catalog);
  EXPECT_EQ(catalog["tools"][0]["runtime_status"], Json({{"running", false}}));
  shutdown();
}

}  // namespace
}  // namespace tovik::desktop
