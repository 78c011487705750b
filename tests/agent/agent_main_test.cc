#include <gtest/gtest.h>

#include <thread>

#include "agent/agent_main.h"
#include "platform/pipe.h"
#include "tests/support/agent_process.h"
#include "tests/support/expect.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

TEST(ServerArgument, ScannedLeftToRight) {
  using Args = std::vector<std::string>;
  struct Case {
    Args args;
    std::optional<std::string> server;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"--server", "https://a"}, "https://a"},
      {{"x", "--server", "https://a", "y"}, "https://a"},
      {{"--server", "https://a", "--server", "https://b"}, "https://b"},  // the later wins
      {{"--server", "https://a", "--server"}, std::nullopt},              // last argument: no value
      {{"--server", "--server", "https://b"}, "--server"},                // the next argument, whatever it is
      {{"--Server", "https://a"}, std::nullopt},
      {{"--server", ""}, ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(parse_server_argument(cases[i].args), cases[i].server);
  }
}

// In process, with a short request time-out: a client that connects and
// never writes is dropped and the next one is served.
TEST(ControlServer, SilentClientIsDroppedAndServingGoesOn) {
  test::AgentWorld world;
  Status result = Error("still running");
  std::thread agent([&] {
    result = agent_main({"--server", "http://127.0.0.1:9//"}, ControlServerSettings{.request_timeout = 100ms});
  });
  ASSERT_TRUE(test::eventually([] { return test::control_exchange("{\"type\":\"ping\"}\n").ok(); }));

  auto silent = platform::connect_pipe("\\\\.\\pipe\\TovikPellacor.Agent.v1");
  ASSERT_TRUE(silent);
  // Served once the silent client is dropped.
  EXPECT_EQ(*test::control_exchange("{\"type\":\"ping\"}\n"), "{\"ok\":true,\"version\":\"1.3.54\"}\n");
  char c;
  EXPECT_EQ(*silent->read_some(&c, 1), 0u);  // dropped without a reply

  EXPECT_EQ(*test::control_exchange("{\"type\":\"shutdown\"}\n"), "{\"ok\":true}\n");
  agent.join();
  EXPECT_TRUE(result) << result.error().one_line();
}

}  // namespace
}  // namespace tovik::agent
