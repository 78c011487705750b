#include <gtest/gtest.h>

#include <thread>

#include "protocol/pipe_message.h"
#include "tests/support/expect.h"
#include "tests/support/pipe_pair.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::protocol {
namespace {

using test::chain_of;

// A connected pair of pipe ends in a private runtime folder.
class Framing : public ::testing::Test {
 protected:
  void SetUp() override {
    test::PipePair pair = test::connect_pipe_pair("Framing.v1");
    client_ = std::move(pair.client);
    server_ = std::move(pair.server);
  }

  // Sends the bytes from another thread (they may not fit the socket's
  // buffer), then closes the sending side.
  void send_then_close(std::string bytes) {
    writer_ = std::thread([this, bytes = std::move(bytes)] {
      (void)client_.write_all(bytes);
      client_.close();
    });
  }
  void TearDown() override {
    server_.close();
    if (writer_.joinable()) writer_.join();
  }

  test::UserWorld dir_;
  platform::PipeStream client_;
  platform::PipeStream server_;
  std::thread writer_;
};

std::string line_of_size(size_t size) {
  // {"a":"xxx..."}\n
  return "{\"a\":\"" + std::string(size - 9, 'x') + "\"}\n";
}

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

TEST_F(Framing, TwoValuesOnOneLineAreRefused) {
  send_then_close("{\"a\":1}{\"b\":2}\n");
  EXPECT_EQ(chain_of(read_pipe_message(server_)), "decode pipe message: trailing characters at line 1 column 8");
}

TEST_F(Framing, LinesMustBeUtf8Text) {
  // A line of text is read; one that is not text is refused before the JSON
  // reader sees it, whatever member holds the bytes, and the next line is
  // read as usual.
  const std::string text = "{\"a\":\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"}\n";
  const std::string not_text[] = {
      "{\"a\":\"\xff\"}\n",                // a byte that starts nothing
      "{\"a\":1,\"skipped\":\"\xc3\"}\n",  // a sequence cut short
      "{\"a\":\"\xed\xa0\x80\"}\n",        // an encoded surrogate
      "{\"a\":\"\xc0\xaf\"}\n",            // an overlong form
      "\xe2\x82",                          // cut short by the end of the data
  };
  std::string all;
  for (const std::string& line : not_text) all += text + line;
  send_then_close(all);
  LineReader reader(server_);
  for (const std::string& line : not_text) {
    SCOPED_TRACE(line);
    EXPECT_EQ(*reader.read_line(), text);
    EXPECT_EQ(chain_of(reader.read_line()), "pipe message is not valid UTF-8");
  }
}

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
}  // namespace tovik::protocol
