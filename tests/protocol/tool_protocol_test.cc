/*
 * Checks how the messages ToolHello and ToolMessage are decoded from text, as objects and as
 * positional arrays. The accepted cases compare the decoded members, the refused ones the whole
 * message, which carries a line and column in each case. The two types differ in strictness: a
 * hello needs all its members but activation_pipe, while a ToolMessage in object form needs only
 * its type. They also differ in depth, since a hello passes over deep unknown members and a
 * ToolMessage is held to a nesting limit inside its event.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/tool_pipe.h"
#include "tests/support/expect.h"
#include "tests/support/json_text.h"

namespace tovik::protocol {
namespace {

using test::message_of;

using test::nested_arrays;

// A complete object, closing brace included. Cases that add a member cut the brace off with substr
// and put it back at the end. Its length of 100 characters matters in the Refused test: a space
// follows at column 101 and the unwanted second value at 102.
const std::string kHello =
    R"({"type":"hello","protocol":"tovik-agent/1","module_id":"m","version":"1.0","launch_id":"L","pid":42})";

TEST(ToolHello, Accepted) {
  struct Case {
    std::string line;
    // The one member that varies between the cases. No value stands both for a member that was
    // left out and for one sent as null.
    std::optional<std::string> activation_pipe;
  };
  const Case cases[] = {
      // six members, no activation pipe; null counts as absent
      {kHello, std::nullopt},
      {kHello.substr(0, kHello.size() - 1) + R"(,"activation_pipe":null})", std::nullopt},
      // keys in any order, an unknown key of any shape, even repeated
      {R"({"pid":42,"x":[{"a":[1,{}]}],"launch_id":"L","version":"1.0","x":1,"module_id":"m","protocol":"tovik-agent/1","type":"hello"})",
       std::nullopt},
      // the positional form, activation pipe given as null
      {R"(["hello","tovik-agent/1","m","1.0","L",42,null])", std::nullopt},
      {R"(["hello","tovik-agent/1","m","1.0","L",42,"/run/a"])", "/run/a"},
      // white space around the value, CR LF at the end
      {"  " + kHello + "  \r\n", std::nullopt},
      // an unknown key nesting 200 levels is skipped, not counted
      {kHello.substr(0, kHello.size() - 1) + R"(,"deep":)" + nested_arrays(200) + "}", std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto hello = json::decode<ToolHello>(cases[i].line);
    // Ends the test on failure, because the checks below dereference the result.
    ASSERT_TRUE(hello) << hello.error().message();
    EXPECT_EQ(hello->type, "hello");
    EXPECT_EQ(hello->protocol, "tovik-agent/1");
    EXPECT_EQ(hello->module_id, "m");
    EXPECT_EQ(hello->version, "1.0");
    EXPECT_EQ(hello->launch_id, "L");
    EXPECT_EQ(hello->pid, 42u);
    EXPECT_EQ(hello->activation_pipe, cases[i].activation_pipe);
  }
}

// Faults are reported as the text is read. {"pid":-1} also lacks five required members, yet the
// bad number is named, since a missing member is found only at the closing brace, as at column 73
// in the first case.
TEST(ToolHello, Refused) {
  struct Case {
    std::string line;
    std::string message;
  };
  // A bad number, string or null is placed at its last character: in {"pid":-1} the number fills
  // columns 8 and 9, which gives 9. A sequence is refused at column 7, just before its bracket. A
  // number written with a fraction or exponent counts as floating point even if it is whole, and
  // the message shows its value, so 5e0 appears as 5.0.
  const Case cases[] = {
      // required members, named in field order
      {R"({"type":"a","protocol":"b","module_id":"c","version":"d","launch_id":"e"})",
       "missing field `pid` at line 1 column 73"},
      {R"({})", "missing field `type` at line 1 column 2"},
      // integer widths and kinds
      {R"({"pid":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 9"},
      {R"({"pid":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 17"},
      {R"({"pid":42.0})", "invalid type: floating point `42.0`, expected u32 at line 1 column 11"},
      {R"({"pid":5e0})", "invalid type: floating point `5.0`, expected u32 at line 1 column 10"},
      {R"({"pid":"42"})", "invalid type: string \"42\", expected u32 at line 1 column 11"},
      {R"({"pid":[1]})", "invalid type: sequence, expected u32 at line 1 column 7"},
      {R"({"type":null})", "invalid type: null, expected a string at line 1 column 12"},
      // a repeated member fails before its value is read, even with an equal value
      {R"({"type":"hello","type":"hello"})", "duplicate field `type` at line 1 column 22"},
      {R"({"type":"hello", "type" :"hello"})", "duplicate field `type` at line 1 column 24"},
      // the positional form needs all seven
      {R"(["hello","tovik-agent/1","m","1.0","L",42])",
       "invalid length 6, expected struct ToolHello with 7 elements at line 1 column 42"},
      {R"(["hello","tovik-agent/1","m","1.0","L",42,null,1])", "trailing characters at line 1 column 48"},
      // one value only
      {kHello + R"( {"type":"x"})", "trailing characters at line 1 column 102"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"\n", "EOF while parsing a value at line 2 column 0"},
      {R"("hello")", "invalid type: string \"hello\", expected struct ToolHello at line 1 column 7"},
      {"null", "invalid type: null, expected struct ToolHello at line 1 column 4"},
      // a raw control character inside a string
      {"{\"type\":\"a\tb\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 11"},
      // syntax
      {R"({"type":"hello",})", "trailing comma at line 1 column 17"},
      {R"({"type" "hello"})", "expected `:` at line 1 column 9"},
      {R"({type:1})", "key must be a string at line 1 column 2"},
      {R"({"type":"hello")", "EOF while parsing an object at line 1 column 15"},
      {R"({"pid":01})", "invalid number at line 1 column 9"},
      {R"({"pid":tru})", "expected ident at line 1 column 11"},
      {"{\n  \"pid\": x}", "expected value at line 2 column 10"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode<ToolHello>(cases[i].line)), cases[i].message);
  }
}

// The members pid and event are independent of each other, and event keeps the JSON value that was
// sent, whatever its shape.
TEST(ToolMessage, Decodes) {
  auto heartbeat = json::decode<ToolMessage>(R"({"type":"heartbeat","pid":7})");
  ASSERT_TRUE(heartbeat);
  EXPECT_EQ(heartbeat->pid, 7u);
  EXPECT_FALSE(heartbeat->event);

  auto null_event = json::decode<ToolMessage>(R"({"type":"diagnostic_event","pid":7,"event":null})");
  ASSERT_TRUE(null_event);
  // After decoding, an event sent as null cannot be told from one that was left out.
  EXPECT_FALSE(null_event->event);

  auto string_event = json::decode<ToolMessage>(R"({"type":"diagnostic_event","event":"boom"})");
  ASSERT_TRUE(string_event);
  EXPECT_FALSE(string_event->pid);
  EXPECT_EQ(string_event->event, json::Json("boom"));

  auto other = json::decode<ToolMessage>(R"({"type":"something-new"})");
  ASSERT_TRUE(other);
  // An unfamiliar type is no decode error, so telling the kinds of message apart is left to the
  // code that uses them.
  EXPECT_EQ(other->type, "something-new");

  // The event at the end may be left out, but not pid as well: ["heartbeat"] alone is refused.
  auto positional = json::decode<ToolMessage>(R"(["heartbeat",7])");
  ASSERT_TRUE(positional);
  EXPECT_EQ(positional->pid, 7u);
  EXPECT_FALSE(positional->event);

  // Elements are matched by position, so null has to hold the place of the absent pid for the
  // event to land third.
  auto positional_event = json::decode<ToolMessage>(R"(["diagnostic_event",null,{"a":1}])");
  ASSERT_TRUE(positional_event);
  EXPECT_FALSE(positional_event->pid);
  EXPECT_EQ(positional_event->event, json::Json({{"a", 1}}));
}

TEST(ToolMessage, Refused) {
  struct Case {
    std::string line;
    std::string message;
  };
  // An array that is too short is placed at its closing bracket, column 13 in ["heartbeat"]. One
  // that is too long is placed at the first surplus element, which is also column 13 in
  // ["a",1,null,2].
  const Case cases[] = {
      {R"({"pid":1})", "missing field `type` at line 1 column 9"},
      {R"({"type":"a","type":"b"})", "duplicate field `type` at line 1 column 18"},
      {R"(["heartbeat"])", "invalid length 1, expected struct ToolMessage with 3 elements at line 1 column 13"},
      {R"([])", "invalid length 0, expected struct ToolMessage with 3 elements at line 1 column 2"},
      {R"(["a",1,null,2])", "trailing characters at line 1 column 13"},
      {R"(["a",1,null,])", "trailing comma at line 1 column 13"},
      {"null", "invalid type: null, expected struct ToolMessage at line 1 column 4"},
      {R"({"type":"a","pid":-3})", "invalid value: integer `-3`, expected u32 at line 1 column 20"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode<ToolMessage>(cases[i].line)), cases[i].message);
  }
}

TEST(ToolMessage, NestingLimitCountsTheMessageAsFirstLevel) {
  // The object is level 1, so 126 arrays inside the event reach 127.
  const std::string head = R"({"type":"diagnostic_event","pid":1,"event":)";
  auto deepest = json::decode<ToolMessage>(head + nested_arrays(126) + "}");
  ASSERT_TRUE(deepest) << deepest.error().message();

  const std::string too_deep = head + nested_arrays(127) + "}";
  // The head is 43 characters long and the 127 arrays follow it directly, so the column is 43 +
  // 127 = 170. The brace of the object is the first of the 128 brackets.
  const size_t column = head.size() + 127;  // at the 128th opening bracket
  EXPECT_EQ(message_of(json::decode<ToolMessage>(too_deep)),
            "recursion limit exceeded at line 1 column " + std::to_string(column));
}

}  // namespace
}  // namespace tovik::protocol
