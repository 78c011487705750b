/*
 * Checks the JSON form of the agent's queue, an array of QueuedDiagnostic records, in both
 * directions. Decoding accepts a record as an object or as a plain array of its values, and each
 * refusal is compared with its exact message and column. Text built from kRecord therefore depends
 * on that record's length, and changing it shifts the expected columns.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/queued_diagnostic.h"
#include "base/json/writer.h"
#include "tests/support/expect.h"
#include "tests/support/json_text.h"

namespace tovik::agent {
namespace {

using json::Json;
using test::message_of;

Result<std::vector<QueuedDiagnostic>> decode_queue(std::string_view bytes) {
  return json::decode<std::vector<QueuedDiagnostic>>(bytes);
}

// The members stand in the order in which the writer puts them out, which WriterOrderReadsBack
// relies on. The text is 130 bytes long: in "[" + kRecord + "] x" the x is at column 134.
const std::string kRecord =
    R"({"id":"1-ab","module_id":"m","version":"1","process_id":7,"event":{"a":1},"queued_at":10,"next_upload_at":20,"retention_hours":72})";

TEST(AgentQueue, Decodes) {
  auto empty = decode_queue("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The second record has its members in another order and one that the struct does not know,
  // which is skipped. Whitespace around the array is allowed too.
  auto two = decode_queue(
      " [" + kRecord +
      R"(,{"retention_hours":1,"next_upload_at":2,"queued_at":3,"event":null,"process_id":4,"version":"v","module_id":"x","id":"i","extra":[1]}] )"
      "\n");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].event, Json({{"a", 1}}));
  EXPECT_TRUE((*two)[1].event.is_null());  // null is the event itself
  EXPECT_EQ((*two)[1].process_id, 4u);
  EXPECT_EQ((*two)[1].queued_at, 3u);

  // In the array form position decides the field: the fifth value, null, is the event, and the
  // last, 4, is retention_hours. All eight values are required.
  auto positional = decode_queue(R"([["i","m","v",1,null,2,3,4]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ((*positional)[0].retention_hours, 4u);
}

TEST(AgentQueue, WriterOrderReadsBack) {
  auto queue = decode_queue("[" + kRecord + "]");
  ASSERT_TRUE(queue);
  EXPECT_EQ(json::write(*queue), "[" + kRecord + "]");
}

TEST(AgentQueue, Refused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // The column is the last byte read when the fault was found: in [{"process_id":-1}] the digit 1
  // is byte 17. 4294967296 is one more than a u32 holds. 18446744073709551616 is one more than a
  // u64 holds and is read as floating point, so it is refused for its type and not, like -1, for
  // its value.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + kRecord +
           R"(,{"id":"1","module_id":"m","version":"1","process_id":7,"event":1,"queued_at":1,"next_upload_at":2}])",
       "missing field `retention_hours` at line 1 column 230"},
      {R"([{"id":"1","module_id":"m","version":"1","process_id":7,"queued_at":1,"next_upload_at":2,"retention_hours":1}])",
       "missing field `event` at line 1 column 109"},
      {R"([{"process_id":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 17"},
      {R"([{"process_id":4294967296}])", "invalid value: integer `4294967296`, expected u32 at line 1 column 25"},
      {R"([{"queued_at":1.5}])", "invalid type: floating point `1.5`, expected u64 at line 1 column 17"},
      {R"([{"queued_at":-1}])", "invalid value: integer `-1`, expected u64 at line 1 column 16"},
      {R"([{"queued_at":18446744073709551616}])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 34"},
      {R"([{"id":"a","id":"a"}])", "duplicate field `id` at line 1 column 15"},
      {"[" + kRecord + "] x", "trailing characters at line 1 column 134"},
      {R"([["i","m","v",1,null,2,3]])",
       "invalid length 7, expected struct QueuedDiagnostic with 8 elements at line 1 column 25"},
      {R"([["i","m","v",1,null,2,3,4,5]])", "trailing characters at line 1 column 28"},
      {"[5]", "invalid type: integer `5`, expected struct QueuedDiagnostic at line 1 column 2"},
      {"[{\"id\":\"\xff\"}]", "invalid unicode code point at line 1 column 9"},
      // in a member nobody reads, as in one that is read
      {"[{\"note\":\"\xff\"}]", "invalid unicode code point at line 1 column 11"},
      {R"([{"note":["\udc00"]}])", "lone leading surrogate in hex escape at line 1 column 17"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(decode_queue(cases[i].text)), cases[i].message);
  }
}

// With the two outer levels, 125 arrays make 127 and pass, while 126 make 128 and are refused. The
// reported column is that of the 126th bracket, the one that goes too deep, not the end of the
// text.
TEST(AgentQueue, NestingCountsTheArrayAndTheRecord) {
  // array = level 1, record = level 2, so the event may open 125 more.
  const std::string head =
      R"([{"id":"i","module_id":"m","version":"v","process_id":1,"queued_at":1,"next_upload_at":1,"retention_hours":1,"event":)";
  auto ok = decode_queue(head + test::nested_arrays(125) + "}]");
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(message_of(decode_queue(head + test::nested_arrays(126) + "}]")),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 126));
}

}  // namespace
}  // namespace tovik::agent
