/*
 * Decodes DiagnosticPolicy from JSON values that are already parsed, which is why the messages
 * carry no line or column. Objects and arrays are both accepted, and what they leave out keeps its
 * default. One table pairs values with the policy they must give, the other pairs refused values
 * with their exact message. A bad value is an error here, whereas a launch request replaces it
 * with the disabled policy.
 */
#include <gtest/gtest.h>

#include <string>

#include "protocol/diagnostics_policy.h"
#include "tests/support/expect.h"

namespace tovik::protocol {
namespace {

using json::Json;
using test::message_of;

TEST(DiagnosticPolicy, Decodes) {
  struct Case {
    Json value;
    DiagnosticPolicy expected;
  };
  // Expected values stand in the order the array form uses, from enabled to policy_version. An
  // array may stop early, so [true] sets enabled and leaves the other five at their defaults.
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
    auto p = json::decode_value<DiagnosticPolicy>(cases[i].value);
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
  // 4294967296 is 2^32, one above the largest u32. Nothing is converted to fit: 1 is not true and
  // 1.5 is not rounded. An array may be shorter than six elements but not longer.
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
    EXPECT_EQ(message_of(json::decode_value<DiagnosticPolicy>(cases[i].value)), cases[i].message);
  }
}

}  // namespace
}  // namespace tovik::protocol
