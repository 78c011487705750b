// The running TovikAgent: start-up, control replies and exit rules.
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "platform/pipe.h"
#include "tests/support/agent_process.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kServerArgs = {"--server", "http://127.0.0.1:9/"};

TEST(AgentBinary, WithoutServerFailsWithItsMessage) {
  AgentWorld world;
  AgentProcess agent(world, {});
  EXPECT_EQ(agent.wait_exit(), 1);
  EXPECT_EQ(agent.standard_error(), "Error: --server is required\n");

  // "--server" as the last argument leaves no value, even after a good one.
  AgentProcess last(world, {"--server", "http://a", "--server"});
  EXPECT_EQ(last.wait_exit(), 1);
  EXPECT_EQ(last.standard_error(), "Error: --server is required\n");
}

TEST(AgentBinary, PingThenShutdown) {
  AgentWorld world;
  AgentProcess agent(world, kServerArgs);
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_EQ(*control_exchange("{\"type\":\"ping\"}\n"), "{\"ok\":true,\"version\":\"1.3.54\"}\n");
  // Array form and a request without a line feed are served alike.
  EXPECT_EQ(*control_exchange("[\"ping\"]"), "{\"ok\":true,\"version\":\"1.3.54\"}\n");
  EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
  EXPECT_EQ(agent.standard_error(), "");
  // The socket goes with the agent.
  EXPECT_FALSE(std::filesystem::exists(world.runtime() / "tovik-pellacor" / "TovikPellacor.Agent.v1"));
}

TEST(AgentBinary, UiClosedWithoutSessionsReplyThenExit) {
  AgentWorld world;
  AgentProcess agent(world, kServerArgs);
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_EQ(*control_exchange("{\"type\":\"ui_closed\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentBinary, SecondInstanceExitsAtOnceWithoutReadingArguments) {
  AgentWorld world;
  AgentProcess first(world, kServerArgs);
  ASSERT_TRUE(first.wait_until_serving());
  AgentProcess second(world, {});
  EXPECT_EQ(second.wait_exit(), 0);
  EXPECT_EQ(second.standard_error(), "");
  EXPECT_TRUE(first.running());
  EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(first.wait_exit(), 0);
}

TEST(AgentBinary, UndecodableRequestEndsTheAgentWithoutReply) {
  const std::string tags =
      "one of `ping`, `launch`, `activate_existing`, `running_status`, `stop`, `ui_closed`, `shutdown`";
  struct Case {
    std::string request;
    std::string standard_error;
  };
  const Case cases[] = {
      {"{\"type\":\"restart\"}\n",
       "Error: decode pipe message\n\nCaused by:\n    unknown variant `restart`, expected " + tags +
           " at line 1 column 17\n"},
      // a client that connects and closes without writing
      {"", "Error: decode pipe message\n\nCaused by:\n    EOF while parsing a value at line 1 column 0\n"},
      {"{\"type\":\"ping\"}{\"type\":\"ping\"}\n",
       "Error: decode pipe message\n\nCaused by:\n    trailing characters at line 1 column 16\n"},
      {std::string(1048577, ' '), "Error: pipe message too large\n"},
      {"{\"type\":\"ping\",\"x\":\"\xff\"}\n", "Error: pipe message is not valid UTF-8\n"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    AgentWorld world;
    AgentProcess agent(world, kServerArgs);
    ASSERT_TRUE(agent.wait_until_serving());
    auto reply = control_exchange(cases[i].request);
    // No reply: the connection just ends (or breaks under a long request).
    if (reply) {
      EXPECT_EQ(*reply, "");
    }
    EXPECT_EQ(agent.wait_exit(), 1);
    EXPECT_EQ(agent.standard_error(), cases[i].standard_error);
  }
}

TEST(AgentBinary, CorruptQueueFileBecomesEmptyBeforeThePipeOpens) {
  AgentWorld world;
  std::filesystem::create_directories(world.queue_file().parent_path());
  write_file(world.queue_file(), "[{\"id\":");
  AgentProcess agent(world, kServerArgs);
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_EQ(read_file(world.queue_file()), "[]");
  EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentBinary, AQueueFileThatIsNoRegularFileNeitherBlocksNorFillsMemory) {
  // A FIFO used to block the start for ever (its instance lock held, so
  // every later agent exited), a link to /dev/zero to read without end.
  for (const std::string kind : {"fifo", "link to /dev/zero"}) {
    SCOPED_TRACE(kind);
    AgentWorld world;
    std::filesystem::create_directories(world.queue_file().parent_path());
    if (kind == "fifo") {
      ASSERT_EQ(::mkfifo(world.queue_file().c_str(), 0600), 0);
    } else {
      std::filesystem::create_symlink("/dev/zero", world.queue_file());
    }
    AgentProcess agent(world, kServerArgs);
    ASSERT_TRUE(agent.wait_until_serving());
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(world.queue_file())));
    EXPECT_EQ(read_file(world.queue_file()), "[]");
    EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
    EXPECT_EQ(agent.wait_exit(), 0);
  }
}

TEST(AgentBinary, ItsFoldersAndQueueAreOpenToTheUserOnly) {
  ScopedUmask usual(022);
  AgentWorld world;
  AgentProcess agent(world, kServerArgs);
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_EQ(read_file(world.queue_file()), "[]");
  // The account folder, the diagnostics folder, the queue: all of it.
  EXPECT_EQ(not_user_only(world.local_app_data()), std::vector<std::string>{});
  EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
}

TEST(AgentBinary, StaleSocketIsReplaced) {
  AgentWorld world;
  // A socket file whose server is gone, as a killed agent leaves it.
  auto path = platform::pipe_socket_path("TovikPellacor.Agent.v1");
  ASSERT_TRUE(path);
  make_stale_socket(*path);
  EXPECT_FALSE(control_exchange("{\"type\":\"ping\"}\n").ok());
  AgentProcess agent(world, kServerArgs);
  ASSERT_TRUE(agent.wait_until_serving());
  EXPECT_EQ(*control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  EXPECT_EQ(agent.wait_exit(), 0);
}

}  // namespace
}  // namespace tovik::test
