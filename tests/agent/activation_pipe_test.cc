/*
 * Tests how the agent asks a running tool, over its activation pipe, to restore its window. Most
 * tests start an ActivationPipeServer with a scripted behaviour, run the exchange directly or on a
 * thread, and compare the outcome's text, "<ok>" standing for success. The time-outs in times_ are
 * shortened before the call where a test has to wait one out. Elapsed time and the moment the
 * client closes its end are checked as well, since they show which limit took effect.
 */
#include "agent/activation_pipe.h"

#include <thread>

#include <gtest/gtest.h>

#include "platform/pipe.h"
#include "tests/support/activation_pipe_server.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::agent {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ActivationBehaviour;
using test::ActivationPipeServer;
using test::message_of;

class ActivationPipeTest : public ::testing::Test {
 protected:
  // Returns null after recording a failure, because EXPECT does not stop the test; callers
  // therefore assert the result before using it. The error text is only evaluated when the start
  // failed.
  std::unique_ptr<ActivationPipeServer> serve(ActivationBehaviour behaviour, std::string suffix = "t") {
    auto server = ActivationPipeServer::start(suffix, std::move(behaviour));
    EXPECT_TRUE(server) << server.error().one_line();
    return server ? std::move(*server) : nullptr;
  }
  static ActivationBehaviour reply(std::string line) { return {ActivationBehaviour::Kind::kReply, std::move(line)}; }

  // Declared before runtime_, whose initialiser calls it; members are initialised in this order.
  test::UserWorld dir_;
  fs::path runtime_ = dir_.runtime() / "tovik-pellacor";
  ActivationTimes times_;
};

TEST_F(ActivationPipeTest, NamesMustBeActivationPipesInTheRuntimeFolder) {
  const std::string prefix = (runtime_ / "TovikPellacor.Activation.").string();
  // The folder is made by the first check.
  EXPECT_TRUE(is_valid_activation_pipe(prefix + "0f3c-Tool_1.v2"));
  // Nothing has to follow the prefix.
  EXPECT_TRUE(is_valid_activation_pipe(prefix));
  // Covers a wrong system, a wrong name, a missing final dot, a climb out of the folder,
  // characters that are not allowed and wrong folders. The entry with a NUL is built with its
  // length, since a plain literal would end at "a" and be a valid name.
  const std::string refused[] = {
      "",
      "\\\\.\\pipe\\TovikPellacor.Activation.x",  // a Windows name: never formed on this system
      (runtime_ / "TovikPellacor.Agent.v1").string(),
      (runtime_ / "TovikPellacor.Activation").string(),
      prefix + "x/../../TovikPellacor.Agent.v1",
      prefix + "a b",
      prefix + "ü",
      prefix + std::string("a\0b", 3),
      (dir_ / "elsewhere" / "TovikPellacor.Activation.x").string(),
      "/tmp/TovikPellacor.Activation.x",
  };
  for (size_t i = 0; i < std::size(refused); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(is_valid_activation_pipe(refused[i])) << refused[i];
  }
}

// Only the JSON value true counts: the string "true", the number 1 and null are refusals, just
// like a missing member or an answer that is no object. Other members and a carriage return before
// the line feed do no harm. Text that is not JSON gives the decoding error instead of a refusal.
TEST_F(ActivationPipeTest, OnlyAnObjectWithOkTrueIsSuccess) {
  const struct {
    const char* answer;
    const char* outcome;
  } cases[] = {
      {"{\"ok\":true}\n", "<ok>"},
      {"{\"status\":\"x\",\"ok\":true}\r\n", "<ok>"},
      {"{\"ok\":false}\n", "工具拒绝恢复窗口"},
      {"{\"ok\":\"true\"}\n", "工具拒绝恢复窗口"},
      {"{\"ok\":1}\n", "工具拒绝恢复窗口"},
      {"{\"ok\":null}\n", "工具拒绝恢复窗口"},
      {"{}\n", "工具拒绝恢复窗口"},
      {"[]\n", "工具拒绝恢复窗口"},
      {"true\n", "工具拒绝恢复窗口"},
      {"restored!\n", "decode pipe message"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].answer);
    // The index as suffix gives each case a server of its own name.
    auto server = serve(reply(cases[i].answer), std::to_string(i));
    ASSERT_TRUE(server);
    EXPECT_EQ(message_of(activate_through_pipe(server->path().string(), times_)), cases[i].outcome);
    // The request is compared byte for byte, line feed included, and must have been sent exactly
    // once.
    EXPECT_EQ(server->requests(), std::vector<std::string>{"{\"type\":\"activate_existing\"}\n"});
    // One exchange per connection: the agent closes its end afterwards.
    EXPECT_TRUE(server->wait_client_closes(1, 5s));
  }
}

TEST_F(ActivationPipeTest, ClosingWithoutAnAnswerIsAReadFailure) {
  auto server = serve(*ActivationBehaviour::parse("close"));
  ASSERT_TRUE(server);
  // An end without any bytes gives the same message as an answer that cannot be decoded.
  EXPECT_EQ(message_of(activate_through_pipe(server->path().string(), times_)), "decode pipe message");
}

TEST_F(ActivationPipeTest, AMissingPipeFailsAtOnce) {
  // No file at all, and a socket file left behind by a tool that is gone.
  const fs::path stale = runtime_ / "TovikPellacor.Activation.stale";
  fs::create_directories(runtime_);
  test::make_stale_socket(stale);

  for (const fs::path& pipe : {runtime_ / "TovikPellacor.Activation.none", stale}) {
    SCOPED_TRACE(pipe);
    // Timed per pipe, so a wait spent on either one fails the test.
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(message_of(activate_through_pipe(pipe.string(), times_)), "工具激活管道无响应");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  }
}

TEST_F(ActivationPipeTest, APipeThatStaysBusyFailsAfterTheWait) {
  // A tool that never accepts: once its backlog is full the pipe is busy.
  auto listener = platform::PipeListener::create("TovikPellacor.Activation.busy");
  ASSERT_TRUE(listener);
  std::vector<platform::PipeStream> queued;
  // Connects until an attempt fails within 1 ms, which means the backlog is full. The streams are
  // kept in `queued` so that they stay open during the call below.
  for (;;) {
    auto c = platform::connect_pipe_path(listener->path(), 1ms);
    if (!c) break;
    queued.push_back(std::move(*c));
  }
  times_.pipe_wait = 300ms;
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(message_of(activate_through_pipe(listener->path().string(), times_)), "工具激活管道无响应");
  // The text is the same as for a missing pipe, so only the time shows that the wait was used. The
  // bound lies 50 ms below the wait to leave room for timer differences.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 250ms);
}

TEST_F(ActivationPipeTest, ASilentToolIsGivenUpOnAndItsConnectionClosed) {
  auto server = serve(*ActivationBehaviour::parse("nothing"));
  ASSERT_TRUE(server);
  // The connection succeeds here, so it is the read limit that ends the exchange, with a message
  // of its own.
  times_.read_timeout = 300ms;
  EXPECT_EQ(message_of(activate_through_pipe(server->path().string(), times_)), "receive timed out");
  EXPECT_TRUE(server->wait_client_closes(1, 1s));
}

// The outcomes match those of the direct call: success, refusal and undecodable answer each come
// back through the thread unchanged.
TEST_F(ActivationPipeTest, OnAThreadTheOutcomeComesBack) {
  const struct {
    const char* behaviour;
    const char* outcome;
  } cases[] = {{"ok", "<ok>"}, {"false", "工具拒绝恢复窗口"}, {"garbage", "decode pipe message"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.behaviour);
    auto server = serve(*ActivationBehaviour::parse(c.behaviour), c.behaviour);
    ASSERT_TRUE(server);
    auto outcome = activate_on_thread(server->path().string(), times_);
    // Checks that there is an outcome at all; the success or failure inside it is compared next.
    ASSERT_TRUE(outcome);
    EXPECT_EQ(message_of(*outcome), c.outcome);
    // The thread closes its end before the server goes.
    EXPECT_TRUE(server->wait_client_closes(1, 5s));
  }
}

TEST_F(ActivationPipeTest, OnAThreadSilenceIsUnresponsiveAfterTheWaitAndTheThreadEndsLater) {
  auto server = serve(*ActivationBehaviour::parse("nothing"));
  ASSERT_TRUE(server);
  // The caller's wait must be the shorter of the two. It then gives up at about 500 ms while the
  // thread goes on reading until about 1000 ms.
  times_.answer_wait = 500ms;
  times_.read_timeout = 1000ms;
  const auto start = std::chrono::steady_clock::now();
  auto outcome = activate_on_thread(server->path().string(), times_);
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(message_of(*outcome), "工具无响应");
  // The window around 500 ms proves that the caller's wait ended the call: had it waited for the
  // thread's read time-out, it would have taken about 1000 ms.
  EXPECT_GE(took, 450ms);
  EXPECT_LT(took, 900ms);
  // The abandoned thread gives up on its own after its read time-out.
  EXPECT_FALSE(server->wait_client_closes(1, 200ms));
  // The check before this one ends at about 700 ms, with the thread still reading; the close at
  // about 1000 ms falls well within these 3 s.
  EXPECT_TRUE(server->wait_client_closes(1, 3s));
}

}  // namespace
}  // namespace tovik::agent
