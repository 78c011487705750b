/*
 * Pins down how the saved queue and a diagnostic policy are read. The queue is parsed from text,
 * so its errors carry a line and column; a policy is taken from an already parsed value, so its
 * errors carry none. Both accept an object or an array of values by position, but a queue record
 * with a field missing is refused, while a policy fills the gap with a default. In both, a number
 * of the wrong kind or range is an error and is not converted.
 */
#include <gtest/gtest.h>

#include <string>

#include "agent/diagnostics_records.h"
#include "core/json/writer.h"
#include "tests/support/expect.h"
#include "tests/support/json_text.h"

namespace tovik::agent {
namespace {

using json::Json;
using test::message_of;

// Members stand in the writer's order and without spaces, so reading and writing again gives the
// same bytes. Its 130 characters enter into columns expected below, such as 230 and 134, so a
// change here moves them.
const std::string kRecord =
    R"({"id":"1-ab","module_id":"m","version":"1","process_id":7,"event":{"a":1},"queued_at":10,"next_upload_at":20,"retention_hours":72})";

TEST(AgentQueue, Decodes) {
  auto empty = deserialize_agent_queue("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // The second record has its members in reverse order and an unknown `extra`, and white space
  // surrounds the array; the reader accepts all of it.
  auto two = deserialize_agent_queue(" [" + kRecord +
                                     R"(,{"retention_hours":1,"next_upload_at":2,"queued_at":3,"event":null,"process_id":4,"version":"v","module_id":"x","id":"i","extra":[1]}] )"
                                     "\n");
  ASSERT_TRUE(two) << two.error().message();
  ASSERT_EQ(two->size(), 2u);
  EXPECT_EQ((*two)[0].event, Json({{"a", 1}}));
  EXPECT_TRUE((*two)[1].event.is_null());  // null is the event itself
  EXPECT_EQ((*two)[1].process_id, 4u);
  EXPECT_EQ((*two)[1].queued_at, 3u);

  // Positions follow the writer's order, so the last value, 4, is the retention.
  auto positional = deserialize_agent_queue(R"([["i","m","v",1,null,2,3,4]])");
  ASSERT_TRUE(positional);
  EXPECT_EQ((*positional)[0].retention_hours, 4u);
}

TEST(AgentQueue, WriterOrderReadsBack) {
  auto queue = deserialize_agent_queue("[" + kRecord + "]");
  ASSERT_TRUE(queue);
  EXPECT_EQ(json::write(*queue), "[" + kRecord + "]");
}

TEST(AgentQueue, Refused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // A missing field is noticed at the record's closing brace: 1 for the bracket, 130 for the first
  // record, 1 for the comma and 98 for the second make column 230. A duplicate is refused at the
  // end of its key, before the value is read. 18446744073709551616 is one more than u64 holds, so
  // it is reported as a floating point number.
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[" + kRecord + R"(,{"id":"1","module_id":"m","version":"1","process_id":7,"event":1,"queued_at":1,"next_upload_at":2}])",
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
      {R"([["i","m","v",1,null,2,3]])", "invalid length 7, expected struct QueuedDiagnostic with 8 elements at line 1 column 25"},
      {R"([["i","m","v",1,null,2,3,4,5]])", "trailing characters at line 1 column 28"},
      {"[5]", "invalid type: integer `5`, expected struct QueuedDiagnostic at line 1 column 2"},
      {"[{\"id\":\"\xff\"}]", "invalid unicode code point at line 1 column 9"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(deserialize_agent_queue(cases[i].text)), cases[i].message);
  }
}

TEST(AgentQueue, NestingCountsTheArrayAndTheRecord) {
  // array = level 1, record = level 2, so the event may open 125 more.
  const std::string head = R"([{"id":"i","module_id":"m","version":"v","process_id":1,"queued_at":1,"next_upload_at":1,"retention_hours":1,"event":)";
  // 125 arrays below the two outer levels make 127, which is still accepted. The 126th bracket
  // would open level 128 and is refused right there, hence the column.
  auto ok = deserialize_agent_queue(head + test::nested_arrays(125) + "}]");
  EXPECT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(message_of(deserialize_agent_queue(head + test::nested_arrays(126) + "}]")),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 126));
}

TEST(DiagnosticPolicy, Decodes) {
  struct Case {
    Json value;
    DiagnosticPolicy expected;
  };
  // Missing members give false, unset, 0, 15, 72 and 0. An expected `{}` is a default-built
  // policy, so the decoder and the struct have to agree on defaults. Arrays may stop early, unlike
  // those of a queue record. A given 0 stays 0, as decoding does not clamp; normalising is a
  // separate step.
  const Case cases[] = {
      {Json::object(), {}},
      {Json::array(), {}},
      {Json{{"enabled", true}}, {true, std::nullopt, 0, 15, 72, 0}},
      {Json{{"enabled", true}, {"device_sampled", nullptr}}, {true, std::nullopt, 0, 15, 72, 0}},
      {Json{{"device_sampled", false}, {"unknown", {1, 2}}}, {false, false, 0, 15, 72, 0}},
      {Json{{"upload_interval_minutes", 0}}, {false, std::nullopt, 0, 0, 72, 0}},
      {Json::array({true}), {true, std::nullopt, 0, 15, 72, 0}},
      {Json::array({true, nullptr, 5, 1, 2, 9}), {true, std::nullopt, 5, 1, 2, 9}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto p = deserialize_diagnostic_policy(cases[i].value);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->enabled, cases[i].expected.enabled);
    EXPECT_EQ(p->device_sampled, cases[i].expected.device_sampled);
    EXPECT_EQ(p->sample_rate_bps, cases[i].expected.sample_rate_bps);
    EXPECT_EQ(p->upload_interval_minutes, cases[i].expected.upload_interval_minutes);
    EXPECT_EQ(p->local_retention_hours, cases[i].expected.local_retention_hours);
    EXPECT_EQ(p->policy_version, cases[i].expected.policy_version);
  }
}

TEST(DiagnosticPolicy, Refused) {
  struct Case {
    Json value;
    std::string message;
  };
  // Neither 1 nor "true" passes for a boolean. Null is refused as a whole policy although
  // `device_sampled` accepts it, and an array may have six elements but not seven. 4294967296 is
  // one more than u32 holds.
  const Case cases[] = {
      {Json{{"enabled", 1}}, "invalid type: integer `1`, expected a boolean"},
      {Json{{"enabled", "true"}}, "invalid type: string \"true\", expected a boolean"},
      {Json{{"device_sampled", 0}}, "invalid type: integer `0`, expected a boolean"},
      {Json{{"sample_rate_bps", 4294967296ull}}, "invalid value: integer `4294967296`, expected u32"},
      {Json{{"sample_rate_bps", -1}}, "invalid value: integer `-1`, expected u32"},
      {Json{{"policy_version", 1.5}}, "invalid type: floating point `1.5`, expected u64"},
      {Json::array({true, nullptr, 0, 0, 0, 0, 0}), "invalid length 7, expected fewer elements in array"},
      {Json(nullptr), "invalid type: null, expected struct DiagnosticPolicy"},
      {Json(5), "invalid type: integer `5`, expected struct DiagnosticPolicy"},
      {Json("x"), "invalid type: string \"x\", expected struct DiagnosticPolicy"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(deserialize_diagnostic_policy(cases[i].value)), cases[i].message);
  }
}

}  // namespace
}  // namespace tovik::agent
