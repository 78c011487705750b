// Starting the agent beside the desktop program, and ending it for a
// migration and for the uninstaller.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include "base/json/record.h"
#include "desktop/tools/agent_process.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/support/agent_process.h"
#include "tests/support/agent_tools.h"
#include "tests/support/expect.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::FakeAgent;
using test::line;
using test::RecordedPauses;
using namespace std::chrono_literals;

// Starts the agent through a probe program and ends it through shutdown_agent and
// shutdown_for_uninstall, first against scripted agents and then against the real one. The start
// tests look at the new process through /proc: its arguments, its streams and its open files. The
// shutdown tests count pauses by length, because the 20 ms pauses between opens and the waits for
// an exit go through the same sleep. The uninstaller's path asks for the running tools first, then
// sends the shutdown, then waits for those pids and the agent to go.
const std::string kServer = "http://127.0.0.1:9/";

// With an error code instead of an exception, a descriptor that closes between listing and reading
// gives an empty string, which equals neither of the paths compared.
std::string link_of(pid_t pid, const std::string& fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + fd, ec).string();
}

// The kernel ends each argument with a NUL byte: "a\0--server\0x\0" gives three entries. Empty
// arguments are kept, and an empty file gives an empty list.
std::vector<std::string> cmdline_of(pid_t pid) {
  const std::string text = test::read_proc_file("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (size_t start = 0; start < text.size();) {
    const size_t end = text.find('\0', start);
    args.push_back(text.substr(start, end - start));
    // Without a closing NUL, end is npos, and npos + 1 would wrap to 0 and start the loop over.
    // substr above cuts its length to what is left, so the last argument is still whole.
    start = end == std::string::npos ? text.size() : end + 1;
  }
  return args;
}

void copy_program(const fs::path& from, const fs::path& to) {
  // Overwrites, because the tests below put several programs under one name in turn. The
  // permissions are then replaced as a whole, which also brings back an execute bit that an
  // earlier step removed.
  fs::copy_file(from, to, fs::copy_options::overwrite_existing);
  fs::permissions(to, fs::perms::owner_all);
}

TEST(EnsureAgentRunning, AnyAnswerToThePingMeansTheAgentRuns) {
  test::AgentWorld world;
  FakeAgent agent(test::by_type({{"ping", line(R"({"ok":false})")}}));
  // Even "ok":false counts, since an answer of any kind proves that somebody serves the pipe. The
  // single recorded ping shows that nothing else is sent.
  EXPECT_TRUE(ensure_agent_running(kServer));
  EXPECT_EQ(agent.request_types(), std::vector<std::string>{"ping"});
}

// The probe stands in for the desktop program: copied into a folder of its
// own, it looks for the agent beside itself and exits after the start.
class AgentBesideTheProgram : public ::testing::Test {
 protected:
  // The space in the name checks that the agent's path reaches it as one argument.
  fs::path folder() const { return world_.root() / "Tovik Pellacor"; }
  fs::path bait() const { return world_.root() / "bait"; }

  void SetUp() override {
    fs::create_directories(folder());
    copy_program(TOVIK_AGENT_LINK_PROBE, folder() / "TovikPellacor");
    test::write_file(bait(), "");
  }

  // The probe prints its result and then its number of children, one line each, so the two have to
  // be read in this order.
  struct Outcome {
    std::string result;
    std::string children;
    std::optional<int> code;
  };
  Outcome run_probe(int start_pings = 50, int opens = 50) {
    test::Subprocess::Options options;
    options.pipe_stdout = true;
    auto probe = test::Subprocess::start({(folder() / "TovikPellacor").string(), "ensure", kServer,
                                          std::to_string(start_pings), std::to_string(opens), bait().string()},
                                         std::move(options));
    if (!probe) return {probe.error().one_line(), "", std::nullopt};
    Outcome out;
    // A marker of its own, so a line that never came is not taken for an empty one.
    out.result = probe->read_stdout_line(60s).value_or("<nothing>");
    out.children = probe->read_stdout_line(10s).value_or("<nothing>");
    out.code = probe->wait(10s);
    return out;
  }

  test::AgentWorld world_;
};

TEST_F(AgentBesideTheProgram, OnlyTheSecondNameIsStartedDetachedAndOutlivesTheProgram) {
  const fs::path agent = folder() / "TovikAgent-x86_64-unknown-linux-gnu";
  copy_program(TOVIK_AGENT_BINARY, agent);
  const Outcome out = run_probe();
  EXPECT_EQ(out.result, "ok");
  // The program that started it has no child left, not even a zombie.
  EXPECT_EQ(out.children, "children 0");
  EXPECT_EQ(out.code, 0);

  // The program has exited; the agent serves on.
  EXPECT_EQ(*agent_request(ping_request()), Json({{"ok", true}, {"version", "1.3.54"}}));
  const std::vector<pid_t> found = world_.processes();
  // Must hold before found[0] is read; more than one process would mean that a second agent was
  // started.
  ASSERT_EQ(found.size(), 1u);
  const pid_t pid = found[0];
  EXPECT_EQ(cmdline_of(pid), (std::vector<std::string>{agent.string(), "--server", kServer}));
  // Nothing of the program's: its streams are /dev/null, and the file it
  // held open without close-on-exec is not among the agent's.
  for (const char* fd : {"0", "1", "2"}) EXPECT_EQ(link_of(pid, fd), "/dev/null") << fd;
  for (const auto& entry : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    EXPECT_NE(link_of(pid, entry.path().filename().string()), bait().string());
  }

  EXPECT_TRUE(shutdown_agent());
  // The agent is no child of this test and cannot be waited for, so its end is polled. The
  // shutdown is needed at all because it outlives the probe.
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); }));
}

TEST_F(AgentBesideTheProgram, TheFirstNameWinsAndFailuresHaveTheirTexts) {
  const fs::path first = folder() / "TovikAgent";
  const fs::path second = folder() / "TovikAgent-x86_64-unknown-linux-gnu";
  {
    SCOPED_TRACE("both names: the first");
    copy_program(TOVIK_AGENT_BINARY, first);
    // A program that exits without ever answering: if the second name were started, the probe
    // could not report "ok".
    copy_program("/bin/false", second);
    EXPECT_EQ(run_probe().result, "ok");
    const std::vector<pid_t> found = world_.processes();
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(cmdline_of(found[0]).front(), first.string());
    EXPECT_TRUE(shutdown_agent());
    // The agent must be gone before the next steps. If it still answered, the next ping would
    // succeed, and Linux refuses to write to a file that is being executed.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(found[0]); }));
  }
  {
    SCOPED_TRACE("a file that cannot run");
    // With no execute bit left, not even root can start the file. The second name still exists
    // here, so the expected error also shows that a failed start does not fall back to it.
    fs::permissions(first, fs::perms::owner_read | fs::perms::owner_write);
    const Outcome out = run_probe(50, 1);
    EXPECT_EQ(out.result, "启动 TovikAgent: Permission denied (os error 13)");
    EXPECT_EQ(out.code, 1);
  }
  {
    SCOPED_TRACE("a program that never answers");
    // Starts well and exits at once, so the start itself succeeds and only the pings run out. No
    // child is left afterwards: the exited program was reaped.
    copy_program("/bin/true", first);
    const Outcome out = run_probe(3, 1);
    EXPECT_EQ(out.result, "授权代理启动超时");
    EXPECT_EQ(out.children, "children 0");
  }
  {
    SCOPED_TRACE("neither name");
    fs::remove(first);
    fs::remove(second);
    EXPECT_EQ(run_probe(50, 1).result, "找不到 TovikAgent.exe");
  }
}

// Only the boolean true in an object counts as accepted; the text "true" is a refusal. An agent
// that closes without a reply is an error, while no agent at all is success, as there is nothing
// left to end. The single half-second pause comes only after an accepted shutdown.
TEST(ShutdownAgent, Replies) {
  const struct {
    const char* what;
    std::optional<std::string> reply;  // none: no agent at all
    std::string result;
    size_t half_second_pauses;
  } cases[] = {
      {"accepted", "{\"ok\":true}\n", "<ok>", 1},
      {"refused", "{\"error\":\"x\",\"ok\":false}\n", "后台授权服务未能退出，请重新尝试更新", 0},
      {"ok as text", "{\"ok\":\"true\"}\n", "后台授权服务未能退出，请重新尝试更新", 0},
      {"not an object", "[true]\n", "后台授权服务未能退出，请重新尝试更新", 0},
      {"closed without a reply", "",
       "无法关闭Pellacor授权代理: 读取授权代理响应: EOF while parsing a value at line 1 column 0", 0},
      {"no agent", std::nullopt, "<ok>", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    std::optional<FakeAgent> agent;
    if (c.reply) agent.emplace(test::by_type({{"shutdown", FakeAgent::Answer{*c.reply}}}));
    RecordedPauses pauses;
    EXPECT_EQ(test::chain_of(shutdown_agent(pauses.settings())), c.result);
    EXPECT_EQ(pauses.count(500ms), c.half_second_pauses);
    if (agent) {
      // The shutdown is sent straight away, with no ping before it.
      EXPECT_EQ(agent->request_types(), std::vector<std::string>{"shutdown"});
    }
  }
}

TEST(ShutdownAgent, EndsTheRealAgent) {
  test::AgentWorld world;
  test::AgentProcess agent(world, {"--server", kServer});
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_TRUE(shutdown_agent());
  EXPECT_EQ(agent.wait_exit(), 0);
  // Once it is gone, there is nothing to shut down.
  EXPECT_TRUE(shutdown_agent());
}

// A process that outlives the agent's shutdown, as a tool that escaped its
// job would.
test::Subprocess survivor() {
  // Sleeps far longer than any wait in these tests, so it goes away only when the test terminates
  // it.
  auto started = test::Subprocess::start({"/bin/sleep", "1000"}, {});
  EXPECT_TRUE(started) << started.error().one_line();
  return std::move(*started);
}

TEST(ShutdownForUninstall, Outcomes) {
  test::Subprocess helper = survivor();
  const std::string helper_pid = std::to_string(helper.pid());
  // The first two items have no usable pid and must be skipped without losing the third, which is
  // the live process.
  const std::string with_helper =
      R"({"items":[{"pid":"x"},{"pid":0},{"module_id":"m","pid":)" + helper_pid + R"(}],"ok":true})";
  // In range for a 32-bit pid, yet no process on Linux has it. As a signed pid_t it is -1, so it
  // has to count as ended rather than be taken for a process.
  const std::string gone = R"({"items":[{"module_id":"m","pid":4294967295}],"ok":true})";
  // For an agent that is gone after its answer: the cases that use it script no ping, and by_type
  // would fail the test if one arrived.
  const FakeAgent::Answer accepted_then_exit{"{\"ok\":true}\n", true};
  const struct {
    const char* what;
    std::optional<std::map<std::string, FakeAgent::Answer>> agent;  // none: no agent
    std::string result;
    size_t wait_pauses;
    std::vector<std::string> requests;
  } cases[] = {
      {"no agent", std::nullopt, "<ok>", 0, {}},
      {"tools and agent end",
       std::map<std::string, FakeAgent::Answer>{{"running_status", line(gone)}, {"shutdown", accepted_then_exit}},
       "<ok>",
       0,
       {"running_status", "shutdown"}},
      {"no running status",
       std::map<std::string, FakeAgent::Answer>{{"running_status", {}}, {"shutdown", accepted_then_exit}},
       "<ok>",
       0,
       {"running_status", "shutdown"}},
      {"items not a list",
       std::map<std::string, FakeAgent::Answer>{{"running_status", line(R"({"items":{"pid":1},"ok":true})")},
                                                {"shutdown", accepted_then_exit}},
       "<ok>",
       0,
       {"running_status", "shutdown"}},
      // While the tool lives the agent is not asked again.
      {"a tool survives",
       std::map<std::string, FakeAgent::Answer>{{"running_status", line(with_helper)},
                                                {"shutdown", accepted_then_exit}},
       "Pellacor仍有受管工具或授权代理未退出",
       20,
       {"running_status", "shutdown"}},
      {"the agent keeps answering",
       std::map<std::string, FakeAgent::Answer>{
           {"running_status", line(gone)}, {"shutdown", line(R"({"ok":true})")}, {"ping", line(R"({"ok":true})")}},
       "Pellacor仍有受管工具或授权代理未退出", 20,
       [] {
         std::vector<std::string> r{"running_status", "shutdown"};
         // One ping for each of the 20 rounds, against an agent that never stops answering.
         r.insert(r.end(), 20, "ping");
         return r;
       }()},
      {"shutdown refused",
       std::map<std::string, FakeAgent::Answer>{{"running_status", line(gone)}, {"shutdown", line(R"({"ok":false})")}},
       "Pellacor授权代理未能关闭受管工具",
       0,
       {"running_status", "shutdown"}},
      {"shutdown unanswered",
       std::map<std::string, FakeAgent::Answer>{{"running_status", line(gone)}, {"shutdown", {}}},
       "无法连接Pellacor授权代理: 读取授权代理响应: EOF while parsing a value at line 1 column 0",
       0,
       {"running_status", "shutdown"}},
  };
  // A missing or malformed running status does not stop the uninstall; it only leaves no pids to
  // wait for, and the shutdown is still sent. A refused or unanswered shutdown fails at once, with
  // no wait pauses.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    std::optional<FakeAgent> agent;
    if (c.agent) agent.emplace(test::by_type(*c.agent));
    RecordedPauses pauses;
    EXPECT_EQ(test::chain_of(shutdown_for_uninstall(pauses.settings())), c.result);
    EXPECT_EQ(pauses.count(100ms), c.wait_pauses);
    if (agent) {
      // The order matters: once the shutdown is accepted, the agent can no longer say which tools
      // it was running.
      EXPECT_EQ(agent->request_types(), c.requests);
    }
  }
  helper.terminate();
}

TEST(ShutdownForUninstall, TheWaitEndsWhenTheLastToolEnds) {
  test::AgentWorld world;
  test::Subprocess helper = survivor();
  FakeAgent agent(test::by_type(
      {{"running_status", line(R"({"items":[{"pid":)" + std::to_string(helper.pid()) + R"(}],"ok":true})")},
       {"shutdown", FakeAgent::Answer{"{\"ok\":true}\n", true}}}));
  RecordedPauses pauses;
  EXPECT_TRUE(shutdown_for_uninstall(pauses.settings([&](size_t number) {
    // Ends the tool inside the third pause. The checks before it found the tool alive and the next
    // one finds it gone, so exactly three pauses are counted.
    if (number == 3) helper.terminate();
  })));
  EXPECT_EQ(pauses.count(100ms), 3u);
}

TEST(ShutdownForUninstall, ASurvivingToolFailsAfterTwoSecondsOfRealPauses) {
  test::AgentWorld world;
  test::Subprocess helper = survivor();
  FakeAgent agent(test::by_type(
      {{"running_status", line(R"({"items":[{"pid":)" + std::to_string(helper.pid()) + R"(}],"ok":true})")},
       {"shutdown", FakeAgent::Answer{"{\"ok\":true}\n", true}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(test::message_of(shutdown_for_uninstall()), "Pellacor仍有受管工具或授权代理未退出");
  // 20 pauses of 100 ms, two seconds at least.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 20 * 100ms);
  // The tool is only waited for: the uninstaller's shutdown does not kill a survivor itself.
  EXPECT_FALSE(test::process_gone(helper.pid()));
  helper.terminate();
}

class ShutdownForUninstallOfTheRealAgent : public test::AgentToolTest {};

TEST_F(ShutdownForUninstallOfTheRealAgent, EndsItsToolsAndItself) {
  start_agent();
  const pid_t tool = pid_of(request(launch("m", "9a3c0a51-0000-4000-8000-000000000001",
                                           tool_folder("m", Json::array({hello("m"), {{"do", "sleep"}}})))));
  // The tool must be running under the agent first, or its absence at the end would prove nothing.
  ASSERT_TRUE(test::eventually([&] { return status_item("m").value("healthy", false); }));
  EXPECT_TRUE(shutdown_for_uninstall());
  // No polling: success is returned only once the tool has ended.
  EXPECT_TRUE(test::process_gone(tool));
  EXPECT_EQ(agent_->wait_exit(), 0);
}

// Invalid entries are dropped one by one and the rest keep their order and duplicates, so 3, 1, 3
// stays as it is. The bare number 7 is no object and has no pid. Anything but a list gives no
// pids, even an object with a valid "pid" of its own.
TEST(CollectRunningPids, ValidPidsInOrder) {
  const struct {
    std::string items;
    std::vector<uint32_t> pids;
  } cases[] = {
      {R"([{"pid":3},{"pid":1},{"pid":3}])", {3, 1, 3}},
      {R"([{"pid":0},{"pid":-1},{"pid":1.5},{"pid":"7"},{},7,{"pid":4294967295}])", {4294967295u}},
      {R"([])", {}},
      {R"({"pid":5})", {}},
      {R"(null)", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.items);
    EXPECT_EQ(collect_running_pids(*json::parse(c.items)), c.pids);
  }
}

}  // namespace
}  // namespace tovik::desktop
