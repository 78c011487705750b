// The desktop's client of the agent's control pipe: opens and their
// retries, the request line, and every kind of reply.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/tools/agent_client.h"
#include "platform/pipe.h"
#include "protocol/control.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/support/agent_process.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using test::FakeAgent;
using test::RecordedPauses;
using namespace std::chrono_literals;

// Runs agent_request inside a private AgentWorld against four kinds of far end: no agent, a
// listener that never accepts, a scripted FakeAgent and the real agent. RecordedPauses takes the
// place of sleeping where the number of retries matters, so the tests count waits without spending
// the time. Failures are compared as the whole error chain, successes as JSON values or canonical
// text. The last tests cover the helpers that callers use on the outcome: reading a pid from a
// reply and telling a missing agent from other failures. The socket path is worked out at each
// call, because every case has a world of its own.
fs::path control_socket() { return *platform::pipe_socket_path(protocol::kControlPipeName); }

TEST(AgentRequest, NoAgentIsNotFoundAfterFiftyOpens) {
  const struct {
    const char* what;
    bool stale_socket;
    std::string chain;
  } cases[] = {
      {"no socket", false, "连接授权代理: No such file or directory (os error 2)"},
      // Left by an agent that was killed: nobody listens on it.
      {"stale socket", true, "连接授权代理: Connection refused (os error 111)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    if (c.stale_socket) test::make_stale_socket(control_socket());
    RecordedPauses pauses;
    auto reply = agent_request(ping_request(), pauses.settings());
    // The two situations give different system errors under the same outer text, and both must
    // count as "not found", since a socket nobody listens on is as good as no agent.
    EXPECT_EQ(test::chain_of(reply), c.chain);
    EXPECT_TRUE(!reply && is_not_found_error(reply.error()));
    // 50 opens, 49 pauses of 20 ms between them.
    EXPECT_EQ(pauses.count(20ms), 49u);
    // Equal to the count of 20 ms pauses, so no pause of another length was taken.
    EXPECT_EQ(pauses.total(), 49u);
  }
}

TEST(AgentRequest, NoAgentTakesAboutASecondOfRealPauses) {
  test::AgentWorld world;
  const auto start = std::chrono::steady_clock::now();
  auto reply = agent_request(ping_request());
  // 49 pauses of 20 ms make 980 ms. Only the lower bound is checked, as a loaded machine may take
  // longer; the steady clock keeps changes of the wall clock out of it.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 49 * 20ms);
  EXPECT_EQ(test::message_of(reply), "连接授权代理");
}

TEST(AgentRequest, AnAgentThatStartsDuringTheRetriesIsReached) {
  test::AgentWorld world;
  // Declared outside the callback, so the agent created during a pause still lives when the
  // request reaches it.
  std::unique_ptr<FakeAgent> agent;
  RecordedPauses pauses;
  auto reply = agent_request(ping_request(), pauses.settings([&](size_t number) {
    // The agent appears inside the fifth pause: opens 1 to 5 have failed by then and the sixth
    // succeeds, which leaves the total at 5.
    if (number == 5) agent = std::make_unique<FakeAgent>(test::by_type({{"ping", test::line(R"({"ok":true})")}}));
  }));
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(*reply, Json({{"ok", true}}));
  EXPECT_EQ(pauses.total(), 5u);
}

TEST(AgentRequest, ABusyPipeIsRetriedThenFails) {
  test::AgentWorld world;
  // A server that never accepts: its backlog fills up.
  auto listener = platform::PipeListener::create(protocol::kControlPipeName);
  ASSERT_TRUE(listener) << listener.error().one_line();
  std::vector<platform::PipeStream> waiting;
  // Connects until the kernel refuses with EAGAIN, which fills the backlog whatever its size is.
  // Any other error fails the test here, before it could be mistaken for the busy state.
  for (;;) {
    auto stream = platform::connect_pipe_path(control_socket(), 1ms);
    if (!stream) {
      ASSERT_TRUE(stream.error().has_code(std::errc::resource_unavailable_try_again)) << stream.error().one_line();
      break;
    }
    // Kept to the end of the test, so the connections stay open while the request is tried.
    waiting.push_back(std::move(*stream));
    // Ends the loop should the backlog never fill up.
    ASSERT_LT(waiting.size(), 1000u);
  }
  RecordedPauses pauses;
  auto reply = agent_request(ping_request(), pauses.settings());
  EXPECT_EQ(test::chain_of(reply), "连接授权代理: Resource temporarily unavailable (os error 11)");
  // By itself this would also hold for a successful reply; the chain compared above rules that
  // out.
  EXPECT_FALSE(!reply && is_not_found_error(reply.error()));
  EXPECT_EQ(pauses.count(20ms), 49u);
}

TEST(AgentRequest, AnyOtherOpenErrorFailsAtOnce) {
  test::AgentWorld world;
  // A runtime folder others may enter is refused: another user could
  // stand in for the agent there.
  const fs::path folder = world.runtime() / "tovik-pellacor";
  fs::create_directories(folder);
  // Set explicitly because the mode from create_directories depends on the umask of whoever runs
  // the test.
  ASSERT_EQ(::chmod(folder.c_str(), 0755), 0);
  RecordedPauses pauses;
  auto reply = agent_request(ping_request(), pauses.settings());
  EXPECT_EQ(test::chain_of(reply), "连接授权代理: runtime folder is open to other users: " + folder.string());
  EXPECT_FALSE(!reply && is_not_found_error(reply.error()));
  // No pause at all means a single open: this error is not one of those that are retried.
  EXPECT_EQ(pauses.total(), 0u);
}

TEST(AgentRequest, Replies) {
  const struct {
    const char* what;
    std::optional<std::string> bytes;  // none: closed without a word
    std::string result;                // the reply's canonical text, or the error chain
  } cases[] = {
      {"one line", "{\"ok\":true}\n", R"({"ok":true})"},
      {"ok false is the caller's business", "{\"error\":\"x\",\"ok\":false}\n", R"({"error":"x","ok":false})"},
      {"white space around", "  {\"a\":1} \t\r\n", R"({"a":1})"},
      {"no line feed before the close", "{\"a\":1}", R"({"a":1})"},
      {"only the first line counts", "{\"a\":1}\n{\"b\":2}\n", R"({"a":1})"},
      {"any JSON value", "[1,\"工具\"]\n", R"([1,"工具"])"},
      {"silent close", std::nullopt, "读取授权代理响应: EOF while parsing a value at line 1 column 0"},
      {"an empty line", "\n", "读取授权代理响应: EOF while parsing a value at line 2 column 0"},
      {"garbage", "garbage\n", "读取授权代理响应: expected value at line 1 column 1"},
      {"two values on the line", "{} {}\n", "读取授权代理响应: trailing characters at line 1 column 4"},
      {"not UTF-8", "\"\xff\"\n", "stream did not contain valid UTF-8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::AgentWorld world;
    FakeAgent agent([&](const std::string&) { return FakeAgent::Answer{c.bytes}; });
    auto reply = agent_request(ping_request());
    EXPECT_EQ(reply ? json::canonical(*reply) : reply.error().one_line(), c.result);
    // Exactly one request, ended by one line feed, for the bad replies too: a reply that cannot be
    // read does not make the client send again.
    EXPECT_EQ(agent.requests(), std::vector<std::string>{"{\"type\":\"ping\"}\n"});
  }
}

TEST(AgentRequest, ALongReplyIsReadWhole) {
  test::AgentWorld world;
  // Well past the 8 KiB buffer and past the agent's own 1 MiB line limit.
  Json items = Json::array();
  // Each item takes more than 80 bytes of text, so 20000 of them give over 1.6 million bytes.
  for (int i = 0; i < 20000; ++i) {
    items.push_back(
        {{"healthy", i % 2 == 0}, {"module_id", "tool-" + std::to_string(i) + std::string(40, 'x')}, {"pid", i + 1}});
  }
  const Json sent = {{"items", items}, {"ok", true}};
  const std::string text = json::canonical(sent);
  // Guards the premise: with shorter items the test would still pass but no longer cross the
  // limit.
  ASSERT_GT(text.size(), 1048576u);
  FakeAgent agent([&](const std::string&) { return FakeAgent::Answer{text + "\n"}; });
  auto reply = agent_request(running_status_request());
  ASSERT_TRUE(reply) << reply.error().one_line();
  EXPECT_EQ(*reply, sent);
}

// Shared by the round trip and the exact-line test, so a change here also changes the expected
// launch line. The files are listed with bin/b.dll before a.dll to make the sorting visible, and
// data_directory is left unset, which the line shows as an empty string.
protocol::Launch sample_launch() {
  protocol::Launch launch;
  launch.launch_id = "id-1";
  launch.module_id = "m";
  launch.version = "1.0";
  launch.executable = "/t/m/1.0/tool";
  launch.executable_sha256 = "ab";
  launch.single_instance = true;
  launch.components = {{"media", "2", "/c/media/2", {{"bin/b.dll", "ff"}, {"a.dll", "00"}}}};
  launch.development = true;
  launch.icon_path = "/i/m.png";
  return launch;
}

TEST(LaunchRequest, TheAgentReadsBackWhatTheDesktopSends) {
  auto decoded = json::decode_tagged(json::canonical(launch_request(sample_launch())), protocol::kControlCommand);
  ASSERT_TRUE(decoded) << decoded.error().one_line();
  // get_if gives null when the text was decoded as another command, hence the check before the
  // pointer is used.
  const auto* launch = std::get_if<protocol::Launch>(&*decoded);
  ASSERT_NE(launch, nullptr);
  const protocol::Launch sent = sample_launch();
  EXPECT_EQ(json::write(*launch), json::write(sent));
}

TEST(AgentRequest, RequestsAreCanonicalCompactLines) {
  const struct {
    Json request;
    std::string line;
  } cases[] = {
      {ping_request(), R"({"type":"ping"})"},
      {running_status_request(), R"({"type":"running_status"})"},
      {activate_existing_request("工具-1"), R"({"module_id":"工具-1","type":"activate_existing"})"},
      {stop_request("m", false), R"({"development_only":false,"module_id":"m","type":"stop"})"},
      {stop_request("m", true), R"({"development_only":true,"module_id":"m","type":"stop"})"},
      {ui_closed_request(), R"({"type":"ui_closed"})"},
      {shutdown_request(), R"({"type":"shutdown"})"},
      {launch_request(sample_launch()),
       R"({"components":[{"component_id":"media","files":{"a.dll":"00","bin/b.dll":"ff"},"path":"/c/media/2",)"
       R"("version":"2"}],"data_directory":"","development":true,"executable":"/t/m/1.0/tool",)"
       R"("executable_sha256":"ab","icon_path":"/i/m.png","launch_id":"id-1","module_id":"m",)"
       R"("single_instance":true,"type":"launch","version":"1.0"})"},
      // Members of every object in byte order, at any depth.
      {Json{{"z", Json{{"b", 1}, {"a", "\n"}}}, {"type", "launch"}}, R"({"type":"launch","z":{"a":"\n","b":1}})"},
  };
  test::AgentWorld world;
  // Any JSON value would do as the answer; only the recorded requests are compared.
  FakeAgent agent([](const std::string&) { return test::line("{}"); });
  std::vector<std::string> expected;
  for (const auto& c : cases) {
    ASSERT_TRUE(agent_request(c.request));
    expected.push_back(c.line + "\n");
  }
  EXPECT_EQ(agent.requests(), expected);
}

TEST(AgentRequest, ManyThreadsAtOnceAgainstTheRealAgent) {
  test::AgentWorld world;
  test::AgentProcess agent(world, {"--server", "http://127.0.0.1:9/"});
  ASSERT_TRUE(agent.wait_until_serving());
  // Atomic because eight threads count into it. Failures are not reported from inside the threads;
  // they show up as a total below 8 * 25 = 200.
  std::atomic<int> answered{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 25; ++i) {
        auto reply = agent_request(ping_request());
        if (reply && *reply == Json({{"ok", true}, {"version", "1.3.54"}})) ++answered;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(answered, 200);
  // What the desktop builds, the agent reads.
  EXPECT_EQ(*agent_request(running_status_request()), Json({{"items", Json::array()}, {"ok", true}}));
  EXPECT_EQ(*agent_request(activate_existing_request("absent")),
            Json({{"ok", true}, {"pid", nullptr}, {"status", "not_running"}}));
  EXPECT_EQ(*agent_request(stop_request("absent", true)), Json({{"ok", true}, {"stopped", false}}));
  // Has to be the last request, as the agent exits after it.
  EXPECT_EQ(*agent_request(shutdown_request()), Json({{"ok", true}}));
  EXPECT_EQ(agent.wait_exit(), 0);
}

// The range is 1 to 4294967295. One more, 4294967296, would become 0 if it were cut to 32 bits, so
// the range is checked on the full number. A float is refused even when whole, as 12.0 is, and a
// reply that is no object simply has no pid.
TEST(ReadPid, OnlyAProcessIdInRange) {
  const struct {
    std::string reply;
    std::optional<uint32_t> pid;
  } cases[] = {
      {R"({"pid":4294967295})", 4294967295u},
      {R"({"pid":1})", 1u},
      {R"({"pid":4294967296})", std::nullopt},
      {R"({"pid":0})", std::nullopt},
      {R"({"pid":-5})", std::nullopt},
      {R"({"pid":12.0})", std::nullopt},
      {R"({"pid":"12"})", std::nullopt},
      {R"({"pid":null})", std::nullopt},
      {R"({})", std::nullopt},
      {R"([12])", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    EXPECT_EQ(read_pid(*json::parse(c.reply)), c.pid);
  }
  // Values built in code hold their integers signed.
  EXPECT_EQ(read_pid(Json{{"pid", 42}}), 42u);
  // Cut to 32 bits, -1 would turn into 4294967295, which is in range, so the sign has to be looked
  // at first.
  EXPECT_EQ(read_pid(Json{{"pid", -1}}), std::nullopt);
}

// Decided by the error code, wherever it sits under the added contexts, and never by the text: the
// last case reads exactly like ENOENT but carries no code. ENOENT and ECONNREFUSED count, EAGAIN
// and EACCES do not.
TEST(IsNotFoundError, AnyLinkOfTheChain) {
  const struct {
    const char* what;
    Error error;
    bool not_found;
  } cases[] = {
      {"not found", errno_error(ENOENT), true},
      {"a stale socket", errno_error(ECONNREFUSED), true},
      {"deep in the chain", errno_error(ENOENT).context("connect").context("连接授权代理").context("无法关闭"), true},
      {"busy", errno_error(EAGAIN).context("连接授权代理"), false},
      {"access denied", errno_error(EACCES).context("连接授权代理"), false},
      {"a text that says so", Error("No such file or directory (os error 2)"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(is_not_found_error(c.error), c.not_found);
  }
}

}  // namespace
}  // namespace tovik::desktop
