/*
 * Checks how JSON messages are framed as lines on a pipe: the size limit, what ends a line, and
 * how a broken message is reported. Each test gets a connected pair from the fixture, sends raw
 * bytes from one end and decodes them at the other. Sending runs on a thread of its own, which
 * uses client_ until TearDown joins it.
 */
#include <gtest/gtest.h>

#include <thread>

#include "agent/pipe_message.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::agent {
namespace {

using test::chain_of;

// A connected pair of pipe ends in a private runtime folder.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    auto listener = platform::PipeListener::create("Framing.v1");
    ASSERT_TRUE(listener) << listener.error().one_line();
    auto client = platform::connect_pipe("Framing.v1");
    ASSERT_TRUE(client);
    auto server = listener->accept();
    ASSERT_TRUE(server);
    client_ = std::move(*client);
    server_ = std::move(*server);
  }

  // Sends the bytes from another thread (they may not fit the socket's
  // buffer), then closes the sending side.
  void send_then_close(std::string bytes) {
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      (void)client_.write_all(bytes);
      client_.close();
    });
  }
  // The order matters: a reader that refused a long line leaves the writer blocked on a full
  // buffer. Closing server_ first makes that write fail, so the join can return.
  void TearDown() override {
    server_.close();
    if (writer_.joinable()) writer_.join();
  }

  // Declared before xdg_, which takes its path; the variable is thus restored before the folder is
  // removed.
  test::TempDir dir_;
  test::ScopedEnv xdg_{"XDG_RUNTIME_DIR", dir_.path().string()};
  platform::PipeStream client_;
  platform::PipeStream server_;
  std::thread writer_;
};

// The fixed characters take 9 bytes: six before the filling, two after it and the line feed. The
// size must be at least 9, or the subtraction wraps around.
std::string line_of_size(size_t size) {
  // {"a":"xxx..."}\n
  return "{\"a\":\"" + std::string(size - 9, 'x') + "\"}\n";
}

// The limit counts the line feed as well, so a line of kMaxPipeLine bytes in all still passes.
TEST_F(Framing, LineOfExactlyOneMebibyteIsRead) {
  const std::string line = line_of_size(kMaxPipeLine);
  ASSERT_EQ(line.size(), kMaxPipeLine);
  send_then_close(line);
  auto value = read_pipe_message(server_);
  ASSERT_TRUE(value) << value.error().one_line();
  EXPECT_EQ((*value)["a"].get<std::string>().size(), kMaxPipeLine - 9);
}

TEST_F(Framing, OneByteMoreIsRefused) {
  send_then_close(line_of_size(kMaxPipeLine + 1));
  EXPECT_EQ(chain_of(read_pipe_message(server_)), "pipe message too large");
}

TEST_F(Framing, LongLineWithoutLineFeedIsRefusedToo) {
  send_then_close(std::string(kMaxPipeLine + 1, ' '));
  EXPECT_EQ(chain_of(read_pipe_message(server_)), "pipe message too large");
}

TEST_F(Framing, ValueWithoutLineFeedThenCloseIsDelivered) {
  send_then_close("{\"type\":\"ping\"}");
  auto value = read_pipe_message(server_);
  ASSERT_TRUE(value) << value.error().one_line();
  EXPECT_EQ(*value, json::Json({{"type", "ping"}}));
}

TEST_F(Framing, ConnectAndCloseIsADecodeFailure) {
  send_then_close("");
  EXPECT_EQ(chain_of(read_pipe_message(server_)), "decode pipe message: EOF while parsing a value at line 1 column 0");
}

// The first value fills columns 1 to 7, so column 8 is the brace that opens the second.
TEST_F(Framing, TwoValuesOnOneLineAreRefused) {
  send_then_close("{\"a\":1}{\"b\":2}\n");
  EXPECT_EQ(chain_of(read_pipe_message(server_)), "decode pipe message: trailing characters at line 1 column 8");
}

// The reader may take in bytes beyond the line it returns, so later lines have to be read through
// the same one. The "\r" passes as JSON whitespace, and the end of the stream completes "[3]".
TEST_F(Framing, OneReaderKeepsTheNextLine) {
  send_then_close("{\"n\":1}\n{\"n\":2}\r\n[3]");
  LineReader reader(server_);
  EXPECT_EQ(*read_pipe_message(reader), json::Json({{"n", 1}}));
  EXPECT_EQ(*read_pipe_message(reader), json::Json({{"n", 2}}));
  EXPECT_EQ(*read_pipe_message(reader), json::Json::array({3}));
  // After the end the reader gives empty lines.
  EXPECT_EQ(*reader.read_line(), "");
}

TEST_F(Framing, RepliesAreCompactWithKeysInByteOrder) {
  ASSERT_TRUE(write_pipe_message(server_, json::Json{{"ok", false}, {"error", "x"}, {"items", json::Json::array()}}));
  server_.close();
  LineReader reader(client_);
  EXPECT_EQ(*reader.read_line(), "{\"error\":\"x\",\"items\":[],\"ok\":false}\n");
}

}  // namespace
}  // namespace tovik::agent
