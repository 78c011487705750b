/*
 * Checks how the desktop services' records are read from and written to JSON, down to the exact
 * error text. Refusals sit in tables of input and expected message, and a loop compares message_of
 * the decode result with the table. Two reading paths are covered: json::decode_value takes a Json
 * tree that parse has already built, so its errors have no position, while json::decode and
 * json::decode_tagged read raw text and can end a message with line and column. The writing tests
 * compare whole strings, so they pin member order as well as values.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/diagnostics/store.h"
#include "desktop/services/catalog.h"
#include "desktop/services/records.h"
#include "desktop/services/session_state.h"
#include "desktop/tools/download_progress.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::message_of;

// Takes raw text and lets kDevelopmentCommand choose the variant, from the `type` member of an
// object or from the first element of an array.
Result<DevelopmentCommand> decode_development(std::string_view line) {
  return json::decode_tagged(line, kDevelopmentCommand);
}

// Bad text records a failure but does not stop the test: the caller goes on with a default Json.
// The error is streamed only when the expectation fails, so value.error() is not reached on
// success.
Json parse(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << value.error().message();
  return value ? *value : Json();
}

// The manifest has `b` before `a` and mixes a fraction, a negative number and
// 18446744073709551615, the largest unsigned 64-bit value. Turning numbers into doubles, or
// keeping the input order in the canonical text, would break the comparison in the first test.
const char* const kRelease =
    R"({"id":7,"version":"1.0.0","manifest":{"b":1,"a":[1.5,-2,18446744073709551615]},"signature":"c2ln"})";

TEST(CatalogRecords, Decodes) {
  // Covers the tolerated forms: a null `icon_url` and an absent release both become an empty
  // optional, unknown members such as `extra` are skipped, and `featured_module_ids` may be null
  // as long as its key is there.
  auto catalog = json::decode_value<CatalogResponse>(
      parse(std::string(R"({"categories":[{"id":"x"}],"featured_module_ids":null,"tools":[)") +
            R"({"module_id":"a","icon_url":null,"release":)" + kRelease +
            R"(,"runtime_status":{"running":false},"extra":[1,{}]},)"
            R"({"module_id":"b","fallback_release":null}]})"));
  ASSERT_TRUE(catalog) << catalog.error().message();
  // Fatal, unlike the EXPECT checks, because the lines below index the tools and a shorter list
  // would be read out of range.
  ASSERT_EQ(catalog->tools.size(), 2u);
  EXPECT_TRUE(catalog->featured_module_ids.is_null());
  const CatalogTool& a = catalog->tools[0];
  EXPECT_EQ(a.module_id, "a");
  EXPECT_FALSE(a.icon_url);
  ASSERT_TRUE(a.release);
  EXPECT_EQ(a.release->id, 7);
  // The manifest keeps every number with its kind, so its canonical text is the signed one.
  EXPECT_EQ(json::canonical(a.release->manifest), R"({"a":[1.5,-2,18446744073709551615],"b":1})");
  EXPECT_FALSE(a.fallback_release);
  EXPECT_FALSE(catalog->tools[1].release);
  EXPECT_FALSE(catalog->tools[1].fallback_release);

  // `categories` is a number here and still passes: the record asks for the key, not for an array
  // under it.
  auto empty = json::decode_value<CatalogResponse>(parse(R"({"categories":1,"featured_module_ids":[],"tools":[]})"));
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->tools.empty());

  // A null manifest counts as present and is kept as a null value. The negative id and the empty
  // signature pass too, since decoding checks the type of a member and not its meaning.
  auto null_manifest =
      json::decode_value<ReleaseEnvelope>(parse(R"({"id":-1,"version":"v","manifest":null,"signature":""})"));
  ASSERT_TRUE(null_manifest);
  EXPECT_TRUE(null_manifest->manifest.is_null());
}

TEST(CatalogRecords, Refused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Every input is valid JSON, so parse succeeds and the message comes from the record reader. One
  // bad tool refuses the whole catalog, even when the tool before it is fine. The two bad ids fail
  // differently: 1.5 has the wrong type, while 9223372036854775808 is an integer, one above the
  // i64 maximum, and so has the wrong value.
  const Case cases[] = {
      {R"({"categories":[],"tools":[]})", "missing field `featured_module_ids`"},
      {R"({"featured_module_ids":[],"tools":[]})", "missing field `categories`"},
      {R"({"categories":[],"featured_module_ids":[]})", "missing field `tools`"},
      {R"({"categories":[],"featured_module_ids":[],"tools":null})", "invalid type: null, expected a sequence"},
      {R"({"categories":[],"featured_module_ids":[],"tools":{}})", "invalid type: map, expected a sequence"},
      {R"([[],[],[]])", "invalid type: sequence, expected struct CatalogResponse"},
      {R"("catalog")", "invalid type: string \"catalog\", expected struct CatalogResponse"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a"},{"module_id":"b","release":"1.0"}]})",
       "invalid type: string \"1.0\", expected struct ReleaseEnvelope"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a"},[]]})",
       "invalid type: sequence, expected struct CatalogTool"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"icon_url":"x"}]})", "missing field `module_id`"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a","icon_url":5}]})",
       "invalid type: integer `5`, expected a string"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a","release":{"id":1.5,"version":"v","manifest":{},"signature":"s"}}]})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a","release":{"id":9223372036854775808,"version":"v","manifest":{},"signature":"s"}}]})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"categories":[],"featured_module_ids":[],"tools":[{"module_id":"a","fallback_release":{"id":1,"version":"v","manifest":{}}}]})",
       "missing field `signature`"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Adds the row index to the output of a failing check; without it the failure would not say
    // which row it came from.
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode_value<CatalogResponse>(parse(cases[i].text))), cases[i].message);
  }
}

// Shows that a catalog of 10000 tools decodes without meeting a limit and that order is kept: the
// last tool, at index 9999, still has its own id and release.
TEST(CatalogRecords, TenThousandTools) {
  Json tools = Json::array();
  for (int i = 0; i < 10000; ++i) {
    tools.push_back(
        parse(std::string(R"({"module_id":"tool-)") + std::to_string(i) + R"(","release":)" + kRelease + "}"));
  }
  Json catalog = {{"categories", Json::array()}, {"featured_module_ids", Json::array()}, {"tools", tools}};
  auto decoded = json::decode_value<CatalogResponse>(catalog);
  ASSERT_TRUE(decoded) << decoded.error().message();
  ASSERT_EQ(decoded->tools.size(), 10000u);
  EXPECT_EQ(decoded->tools[9999].module_id, "tool-9999");
  EXPECT_EQ(decoded->tools[9999].release->version, "1.0.0");
}

TEST(ComponentEnvelopeRecord, ReadsText) {
  struct Case {
    std::string text;
    std::string message;  // "<ok>" for success
  };
  // Columns count from 1 and mark where the reader noticed the problem. The second `signature` key
  // spans columns 32 to 42 and is reported at its closing quote. A missing member is known at the
  // closing brace, column 17. Trailing text is reported at its first character: the object takes
  // 31 columns, a space follows, and the extra brace is at 33. Column 0 means the value was
  // refused before any of it was consumed.
  const Case cases[] = {
      {" {\"manifest\":{\"x\":1},\"signature\":\"s\",\"extra\":true}\n", "<ok>"},
      {R"({"manifest":{},"signature":"s","signature":"t"})", "duplicate field `signature` at line 1 column 42"},
      {R"({"signature":"s"})", "missing field `manifest` at line 1 column 17"},
      {R"({"manifest":{},"signature":"s"} {})", "trailing characters at line 1 column 33"},
      {R"([{},"s"])", "invalid type: sequence, expected struct ComponentEnvelope at line 1 column 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode<ComponentEnvelope>(cases[i].text)), cases[i].message);
  }
}

TEST(AuthResponseRecord, Decodes) {
  // `expires_in` is signed and its range is not checked here, so -30 decodes. `user` may be null,
  // but a reply without the key is refused below.
  auto reply = json::decode_value<AuthResponse>(
      parse(R"({"access_token":"a","refresh_token":"r","expires_in":-30,"user":null,"other":1})"));
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(reply->expires_in, -30);
  EXPECT_TRUE(reply->user.is_null());

  struct Case {
    std::string text;
    std::string message;
  };
  // The lifetime must be written as an integer: 1e3 is a whole number but parses as floating
  // point, hence `1000.0` in the message. With several members missing, the error names
  // `access_token`, so an error body from a gateway gives the same message as an empty object.
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":1.5,"user":{}})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1e3,"user":{}})",
       "invalid type: floating point `1000.0`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"60","user":{}})",
       "invalid type: string \"60\", expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808,"user":{}})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"access_token":"a","refresh_token":"r","expires_in":1})", "missing field `user`"},
      {R"({})", "missing field `access_token`"},
      {R"({"message":"Bad Gateway"})", "missing field `access_token`"},
      {"null", "invalid type: null, expected struct AuthResponse"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode_value<AuthResponse>(parse(cases[i].text))), cases[i].message);
  }
}

// The answer has three states. Anything but a real boolean, including 1 and the string `true`,
// gives nullopt and not false, so a caller can tell an unknown flag from a denied one. A null user
// is accepted as input as well.
TEST(AuthResponseRecord, AdminFlagOnlyFromBoolean) {
  EXPECT_EQ(user_is_admin(parse(R"({"is_admin":true})")), true);
  EXPECT_EQ(user_is_admin(parse(R"({"is_admin":false})")), false);
  EXPECT_EQ(user_is_admin(parse(R"({"is_admin":"true"})")), std::nullopt);
  EXPECT_EQ(user_is_admin(parse(R"({"is_admin":1})")), std::nullopt);
  EXPECT_EQ(user_is_admin(parse(R"({})")), std::nullopt);
  EXPECT_EQ(user_is_admin(parse("null")), std::nullopt);
}

TEST(DiagnosticPolicyRecord, DefaultsAndLimits) {
  // No member is required: missing ones keep the struct's defaults, so an empty object equals a
  // default policy. The default capacity of 536870912 bytes is 512 * 1024 * 1024.
  auto empty = json::decode_value<DesktopDiagnosticPolicy>(Json::object());
  ASSERT_TRUE(empty);
  EXPECT_EQ(*empty, DesktopDiagnosticPolicy{});
  EXPECT_EQ(empty->server_capacity_bytes, 536870912u);
  EXPECT_EQ(empty->upload_interval_minutes, 15u);

  // Null is an allowed value for `device_sampled` and reads as empty, whereas null for `enabled`
  // is refused in the table below.
  auto sampled_null =
      json::decode_value<DesktopDiagnosticPolicy>(parse(R"({"device_sampled":null,"upload_interval_minutes":0})"));
  ASSERT_TRUE(sampled_null);
  EXPECT_FALSE(sampled_null->device_sampled);
  EXPECT_EQ(sampled_null->upload_interval_minutes, 0u);  // limits are applied later

  auto full = json::decode_value<DesktopDiagnosticPolicy>(parse(
      R"({"enabled":true,"device_sampled":false,"sample_rate_bps":10,"upload_interval_minutes":1,"local_retention_hours":2,"server_retention_days":3,"server_capacity_bytes":4,"policy_version":5,"x":null})"));
  ASSERT_TRUE(full);
  // The initialiser is positional, so it follows the order in which the struct declares its
  // members. The numbers 10 and 1 to 5 all differ, which makes two swapped members show up.
  EXPECT_EQ(*full, (DesktopDiagnosticPolicy{true, false, 10, 1, 2, 3, 4, 5}));

  struct Case {
    std::string text;
    std::string message;
  };
  // 4294967296 is 2 to the power of 32, one more than a u32 holds. Sign and width errors are
  // invalid values, but 1.0 is a wrong type although it is whole. A refused member fails the whole
  // policy and does not fall back to its default.
  const Case cases[] = {
      {R"({"enabled":null})", "invalid type: null, expected a boolean"},
      {R"({"sample_rate_bps":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"sample_rate_bps":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"server_capacity_bytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
      {"null", "invalid type: null, expected struct DesktopDiagnosticPolicy"},
      {"[true]", "invalid type: sequence, expected struct DesktopDiagnosticPolicy"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode_value<DesktopDiagnosticPolicy>(parse(cases[i].text))), cases[i].message);
  }
}

TEST(DiagnosticQueueRecord, RoundTripAndRefusals) {
  // The record's members come out in a fixed order starting with `id`, but the event inside is a
  // Json value with sorted keys: `z`, `a` goes in and `a`, `z` comes out.
  QueuedDiagnostic entry{"q-1", "1.3.54", parse(R"({"z":1,"a":"x"})"), 10, 20, 72};
  const std::string text = json::write(entry);
  EXPECT_EQ(
      text,
      R"({"id":"q-1","version":"1.3.54","event":{"a":"x","z":1},"queued_at":10,"next_upload_at":20,"retention_hours":72})");
  EXPECT_EQ(json::write(std::vector<QueuedDiagnostic>{entry, entry}), "[" + text + "," + text + "]");
  EXPECT_EQ(json::write(std::vector<QueuedDiagnostic>{}), "[]");

  // Whitespace around the array is accepted. Writing the decoded entry again and comparing the
  // text checks all six members at once.
  auto back = json::decode<std::vector<QueuedDiagnostic>>(" [" + text + "]\n");
  ASSERT_TRUE(back) << back.error().message();
  ASSERT_EQ(back->size(), 1u);
  EXPECT_EQ(json::write((*back)[0]), text);

  struct Case {
    std::string text;
    std::string message;
  };
  // Columns count from the start of the whole text, outer bracket included: the missing member is
  // noticed at the entry's closing brace, column 69, and the repeated `id` at its closing quote,
  // column 15. One bad entry refuses the whole queue, while an unknown member such as `more` is
  // skipped.
  const Case cases[] = {
      {R"([{"id":"i","version":"v","event":{},"queued_at":1,"next_upload_at":2}])",
       "missing field `retention_hours` at line 1 column 69"},
      {R"([{"id":"i","id":"j"}])", "duplicate field `id` at line 1 column 15"},
      {R"([{"id":"i","version":"v","event":{},"queued_at":1,"next_upload_at":2,"retention_hours":3,"more":[]}])",
       "<ok>"},
      {R"([] [])", "trailing characters at line 1 column 4"},
      {R"({})", "invalid type: map, expected a sequence at line 1 column 0"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode<std::vector<QueuedDiagnostic>>(cases[i].text)), cases[i].message);
  }
}

TEST(EventRecords, ProgressAndUpdateStatus) {
  // Three members are set, yet the expected text has all of them: unset ones are written as 0 or
  // an empty string and are not left out.
  ToolDownloadProgress queued;
  queued.module_id = "m";
  queued.phase = "queued";
  queued.resource_type = "queue";
  EXPECT_EQ(
      json::write(queued),
      R"({"module_id":"m","downloaded":0,"total":0,"bytes_per_second":0,"eta_seconds":0,"phase":"queued","resource_type":"queue","resource_name":"","resource_index":0,"resource_total":0,"queue_position":0})");

  DesktopUpdateStatus status{"1.4.0", "修复 \"问题\"", true, "preview", 123, false, true};
  EXPECT_EQ(
      json::write(status),
      R"({"version":"1.4.0","notes":"修复 \"问题\"","mandatory":true,"channel":"preview","size":123,"ready":false,"downloading":true})");
  // As a Json value the same status has sorted keys, so the two forms hold equal data but differ
  // as text: `version` comes first above and last here.
  EXPECT_EQ(
      json::write(desktop_update_status_value(status)),
      R"({"channel":"preview","downloading":true,"mandatory":true,"notes":"修复 \"问题\"","ready":false,"size":123,"version":"1.4.0"})");
}

TEST(DevelopmentCommandRecord, Decodes) {
  auto status = decode_development("{\"type\":\"status\"}\n");
  ASSERT_TRUE(status) << status.error().message();
  ASSERT_TRUE(std::holds_alternative<DevelopmentStatus>(*status));
  EXPECT_FALSE(std::get<DevelopmentStatus>(*status).module_id);

  // For an optional member null means the same as absent, as the case before this one shows for
  // `module_id`.
  auto status_null = decode_development(R"({"module_id":null,"type":"status","version":"2"})");
  ASSERT_TRUE(status_null);
  EXPECT_FALSE(std::get<DevelopmentStatus>(*status_null).module_id);
  EXPECT_EQ(std::get<DevelopmentStatus>(*status_null).version, "2");

  auto stop = decode_development(R"({"type":"stop","module_id":"m","extra":{"a":[1]}})");
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<DevelopmentStop>(*stop).module_id, "m");

  // The same members are read with the tag in front and at the end. The variant is unknown until
  // the tag is found, so members seen before it must be kept and not lost.
  const std::string members = R"("package":"/p/t.tvpkg","package_sha256":"ab","module_id":"m","version":"1")";
  auto first = decode_development(R"({"type":"run",)" + members + "}");
  auto last = decode_development("{" + members + R"(,"type":"approve"})");
  ASSERT_TRUE(first);
  ASSERT_TRUE(last);
  EXPECT_EQ(std::get<DevelopmentRun>(*first).package, "/p/t.tvpkg");
  EXPECT_EQ(std::get<DevelopmentApprove>(*last).version, "1");

  // The members positionally, after the tag.
  auto positional = decode_development(R"(["run","/p/t.tvpkg","ab","m","1"])");
  ASSERT_TRUE(positional) << positional.error().message();
  EXPECT_EQ(std::get<DevelopmentRun>(*positional).package_sha256, "ab");
  EXPECT_EQ(std::get<DevelopmentRun>(*positional).version, "1");
  // An array has no names, so an empty optional needs a null to hold its place: `m` is the second
  // element after the tag and lands in `module_id`.
  auto status_positional = decode_development(R"(["status",null,"m",null])");
  ASSERT_TRUE(status_positional) << status_positional.error().message();
  EXPECT_EQ(std::get<DevelopmentStatus>(*status_positional).module_id, "m");
  EXPECT_FALSE(std::get<DevelopmentStatus>(*status_positional).version);
}

TEST(DevelopmentCommandRecord, Refused) {
  struct Case {
    std::string text;
    std::string message;
  };
  // Errors met while the text is read and the tag is sought have a position, such as the repeated
  // `type` at column 21. Errors in the chosen variant's own members have none, not even a repeated
  // `module_id`. Array lengths leave out the tag, so an array holding just `stop` has length 0.
  // Variant names are case-sensitive, which makes `RUN` unknown.
  const Case cases[] = {
      {R"({"type":"RUN"})",
       "unknown variant `RUN`, expected one of `run`, `status`, `stop`, `approve` at line 1 column 13"},
      {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9"},
      {R"({"module_id":"m"})", "missing field `type` at line 1 column 17"},
      {R"({"type":"stop","type":"stop"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"run","package":"p","package_sha256":"s","module_id":"m"})", "missing field `version`"},
      {R"({"type":"stop","module_id":"m","module_id":"n"})", "duplicate field `module_id`"},
      {R"({"type":"stop","module_id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"type":"stop","module_id":"m"} {"type":"stop","module_id":"m"})", "trailing characters at line 1 column 33"},
      {R"(["stop"])", "invalid length 0, expected struct variant DevelopmentCommand::Stop with 1 element"},
      {R"(["run","p","s","m"])", "invalid length 3, expected struct variant DevelopmentCommand::Run with 4 elements"},
      {"null", "invalid type: null, expected internally tagged enum DevelopmentCommand at line 1 column 4"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(decode_development(cases[i].text)), cases[i].message);
  }
}

}  // namespace
}  // namespace tovik::desktop
