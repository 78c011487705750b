/*
 * Checks how one line of JSON text becomes a ControlCommand, a variant holding one of the request
 * types, and which message a refused line gives. Each test goes through decode_command. A request
 * may come as an object with a type member or as an array whose first element is the tag. Accepted
 * lines are examined through the variant's alternative, refused ones through their full message
 * text. Faults in the line as a whole or in its tag carry a line and column, faults in a request's
 * members do not, and the expected texts pin that difference.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/writer.h"
#include "protocol/control.h"
#include "tests/support/expect.h"
#include "tests/support/json_text.h"

namespace tovik::protocol {
namespace {

using test::message_of;

// Several tests pass a temporary string that is gone at the end of the statement and look at the
// command afterwards, so a decoded command has to hold its own text and must not point into the
// line.
Result<ControlCommand> decode_command(std::string_view line) { return json::decode_tagged(line, kControlCommand); }

using test::nested_arrays;

// Stops before the closing brace: a user appends either the brace alone or a comma, further
// members and then the brace. The members given here are enough for a launch to decode.
const std::string kLaunchHead =
    R"({"type":"launch","launch_id":"l","module_id":"m","version":"1","executable":"/t","executable_sha256":"ab","single_instance":true)";

// The launch's "diagnostics_policy" as its session gets it: never a
// failure of the request.
TEST(ControlCommand, LaunchReadsItsDiagnosticsPolicyLeniently) {
  // Stays as constructed, and is what an empty policy object must give. The last check of this
  // test shows two of the values that are not zero, 15 for upload_interval_minutes and 72 for
  // local_retention_hours.
  DiagnosticPolicy defaults;
  DiagnosticPolicy sent;
  // All six values differ from the defaults, so a member lost while decoding would show as a
  // mismatch.
  sent.enabled = true;
  sent.device_sampled = false;
  sent.sample_rate_bps = 20000;
  sent.upload_interval_minutes = 0;
  sent.local_retention_hours = 500;
  sent.policy_version = 9;
  struct Case {
    std::string request;
    DiagnosticPolicy expected;
  };
  // The result for a policy that is absent, null, of the wrong type or unreadable. A readable
  // object starts from the defaults instead, even when it is empty.
  const DiagnosticPolicy disabled = disabled_diagnostics_policy();
  // Decoded on its own, a policy of {"enabled":1} is an error; inside a launch it is replaced by
  // the disabled policy and the launch still succeeds. The positional launch may stop after
  // single_instance, so six elements after the tag are enough here, although the message for an
  // empty one speaks of 10. Those 10 do not include the policy.
  const Case cases[] = {
      {kLaunchHead + "}", disabled},
      {kLaunchHead + R"(,"diagnostics_policy":null})", disabled},
      {kLaunchHead + R"(,"diagnostics_policy":[true]})", disabled},  // not an object
      {kLaunchHead + R"(,"diagnostics_policy":"on"})", disabled},
      {kLaunchHead + R"(,"diagnostics_policy":{"enabled":1}})", disabled},  // unreadable
      {kLaunchHead + R"(,"diagnostics_policy":{"upload_interval_minutes":-1}})", disabled},
      // the positional form has no policy
      {R"(["launch","l","m","1","/t","ab",true])", disabled},
      // readable objects keep the defaults of what they leave out
      {kLaunchHead + R"(,"diagnostics_policy":{}})", defaults},
      // read as sent; the session normalises
      {kLaunchHead + R"(,"diagnostics_policy":{"enabled":true,"device_sampled":false,"sample_rate_bps":20000,)"
                     R"("upload_interval_minutes":0,"local_retention_hours":500,"policy_version":9,"extra":[1]}})",
       sent},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    // The cases have no names, so a failure is located by its index in the table, counted from 0.
    SCOPED_TRACE(i);
    auto command = decode_command(cases[i].request);
    // Has to end the test on failure, since the next line dereferences the result and there is no
    // command in it after an error.
    ASSERT_TRUE(command) << command.error().message();
    // The policy sits one level down, in a wrapper member of Launch. The reference stays valid
    // because command lives until the end of this pass.
    const DiagnosticPolicy& got = std::get<Launch>(*command).diagnostics_policy.policy;
    // Comparing member by member makes a failure name the one that differs. A member added to
    // DiagnosticPolicy goes unchecked until it gets a line of its own here.
    EXPECT_EQ(got.enabled, cases[i].expected.enabled);
    EXPECT_EQ(got.device_sampled, cases[i].expected.device_sampled);
    EXPECT_EQ(got.sample_rate_bps, cases[i].expected.sample_rate_bps);
    EXPECT_EQ(got.upload_interval_minutes, cases[i].expected.upload_interval_minutes);
    EXPECT_EQ(got.local_retention_hours, cases[i].expected.local_retention_hours);
    EXPECT_EQ(got.policy_version, cases[i].expected.policy_version);
  }
  // Written back in the object form, the policy is an object again.
  auto launch = decode_command(kLaunchHead + R"(,"diagnostics_policy":{"enabled":true}})");
  ASSERT_TRUE(launch);
  // Looked for as a substring, because the rest of the launch is written around it. Only enabled
  // was sent, so the other five appear with their defaults; device_sampled has no value and is
  // written as null rather than left out.
  EXPECT_NE(json::write(std::get<Launch>(*launch))
                .find(R"("diagnostics_policy":{"enabled":true,"device_sampled":null,"sample_rate_bps":0,)"
                      R"("upload_interval_minutes":15,"local_retention_hours":72,"policy_version":0})"),
            std::string::npos);
}

TEST(ControlCommand, DecodesEachForm) {
  // White space around the value is accepted, CR LF after it here and spaces before it in the next
  // check, so a line can be passed with its ending still on.
  EXPECT_TRUE(std::holds_alternative<Ping>(*decode_command("{\"type\":\"ping\"}\r\n")));
  EXPECT_TRUE(std::holds_alternative<Ping>(*decode_command("   {\"type\":\"ping\"}")));
  // A request without members is an array of the tag alone in the positional form. Anything after
  // the tag is too much: ["ping",1] is refused.
  EXPECT_TRUE(std::holds_alternative<Ping>(*decode_command(R"(["ping"])")));
  EXPECT_TRUE(std::holds_alternative<UiClosed>(*decode_command(R"({"type":"ui_closed","x":1})")));
  EXPECT_TRUE(std::holds_alternative<Shutdown>(*decode_command(R"({"type":"shutdown"})")));

  // The tag may stand anywhere in the object.
  auto activate = decode_command(R"({"module_id":"m","type":"activate_existing"})");
  ASSERT_TRUE(activate);
  EXPECT_EQ(std::get<ActivateExisting>(*activate).module_id, "m");

  // Unknown members are skipped whatever their value.
  auto status = decode_command(R"({"type":"running_status","x":[{"y":null},[1,2]]})");
  ASSERT_TRUE(status);
  EXPECT_TRUE(std::holds_alternative<RunningStatus>(*status));

  // The elements after the tag follow the member order, module_id and then development_only. Both
  // must be there: ["stop","m"] is refused with invalid length 1, a count that leaves out the tag.
  auto stop = decode_command(R"(["stop","m",true])");
  ASSERT_TRUE(stop);
  EXPECT_EQ(std::get<Stop>(*stop).module_id, "m");
  EXPECT_TRUE(std::get<Stop>(*stop).development_only);
}

TEST(ControlCommand, LaunchDefaultsAndComponents) {
  auto minimal = decode_command(kLaunchHead + "}");
  ASSERT_TRUE(minimal) << minimal.error().message();
  const Launch& launch = std::get<Launch>(*minimal);
  EXPECT_EQ(launch.launch_id, "l");
  EXPECT_EQ(launch.executable, "/t");
  EXPECT_TRUE(launch.single_instance);
  // The members checked from here on were not in the line. An absent list reads as empty, an
  // absent flag as false and an absent path as an empty string. A null is no substitute for
  // leaving the member out: data_directory given as null is refused.
  EXPECT_TRUE(launch.components.empty());
  EXPECT_FALSE(launch.development);
  EXPECT_EQ(launch.data_directory, "");
  EXPECT_EQ(launch.icon_path, "");

  // Mixes both forms in one list. The first component is an object, the second an array with id,
  // version, path and files in that order, so an object launch may hold positional components.
  auto full = decode_command(
      kLaunchHead +
      R"(,"components":[{"component_id":"dotnet","version":"8","path":"/c","files":{"b":"2","a":"1","b":"3"}},)"
      R"(["media","1","/m",{}]],"development":true,"data_directory":"/d","icon_path":"/i.png","diagnostics_policy":{}})");
  ASSERT_TRUE(full) << full.error().message();
  const Launch& l = std::get<Launch>(*full);
  // Ends the test if the size is wrong, because the checks below index both elements.
  ASSERT_EQ(l.components.size(), 2u);
  EXPECT_EQ(l.components[0].component_id, "dotnet");
  // A path given twice keeps the digest given last; paths come in byte order.
  EXPECT_EQ(l.components[0].files, (std::map<std::string, std::string>{{"a", "1"}, {"b", "3"}}));
  EXPECT_EQ(l.components[1].path, "/m");
  EXPECT_TRUE(l.development);
  EXPECT_EQ(l.data_directory, "/d");
  EXPECT_EQ(l.icon_path, "/i.png");
}

// Where a line has two faults, the expected message also fixes which is found first. A stop
// without development_only followed by a stray x reports the missing member, while a ping followed
// by the same x, having no members to miss, reports trailing characters at column 17.
TEST(ControlCommand, Refused) {
  // Used by the three cases with an unknown tag. The match is exact, case included, so Ping is not
  // ping. A new command changes this list and with it those messages.
  const std::string tags =
      "one of `ping`, `launch`, `activate_existing`, `running_status`, `stop`, `ui_closed`, `shutdown`";
  struct Case {
    std::string line;
    std::string message;
  };
  // Columns count bytes from 1, and 0 means that nothing of the line has been read. In
  // {"type":"Ping"} the tag fills columns 9 to 14 and the fault is placed at 14, its closing
  // quote. The encoded surrogate in the ping array takes bytes 10 to 12 and is reported at 12.
  const Case cases[] = {
      // the request as a whole and its tag: with position
      {"", "EOF while parsing a value at line 1 column 0"},
      {"  \n", "EOF while parsing a value at line 2 column 0"},
      {R"("ping")", "invalid type: string \"ping\", expected internally tagged enum ControlCommand at line 1 column 6"},
      {"null", "invalid type: null, expected internally tagged enum ControlCommand at line 1 column 4"},
      {R"([])", "missing field `type` at line 1 column 2"},
      {R"({})", "missing field `type` at line 1 column 2"},
      {R"({"type":"Ping"})", "unknown variant `Ping`, expected " + tags + " at line 1 column 14"},
      {R"({"type":"restart"})", "unknown variant `restart`, expected " + tags + " at line 1 column 17"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier at line 1 column 9"},
      {R"({"type":"ping","type":"ping"})", "duplicate field `type` at line 1 column 21"},
      {R"({"type":"ping"}{"type":"ping"})", "trailing characters at line 1 column 16"},
      {R"({"type":"ping"} x)", "trailing characters at line 1 column 17"},
      {R"({"type":"ping",})", "trailing comma at line 1 column 16"},
      // every string is checked in the first pass, read or skipped, as a read string is
      {"{\"type\":\"ping\",\"x\":\"\xff\"}", "invalid unicode code point at line 1 column 21"},
      {"{\"type\":\"ping\",\"x\":[{\"y\":\"a\xc3\"}]}", "invalid unicode code point at line 1 column 28"},
      {"[\"ping\",\"\xed\xa0\x80\"]", "invalid unicode code point at line 1 column 12"},
      {"{\"type\":\"activate_existing\",\"module_id\":\"\xff\"}", "invalid unicode code point at line 1 column 42"},
      {R"({"type":"ping","x":"\udc00"})", "lone leading surrogate in hex escape at line 1 column 26"},
      {R"({"type":"ping","x":"\ud800\u0041"})", "lone leading surrogate in hex escape at line 1 column 32"},
      {R"({"type":"ping","x":"\ud800"})", "unexpected end of hex escape at line 1 column 27"},
      {R"({"type":"ping","x":[{"y":"\ud800\ud800"}]})", "lone leading surrogate in hex escape at line 1 column 38"},
      // the tag is tested as soon as it is read, before later faults
      {R"({"type":"nope",)", "unknown variant `nope`, expected " + tags + " at line 1 column 14"},
      // the members: no position, and before the trailing check
      {R"({"type":"stop","module_id":"m"})", "missing field `development_only`"},
      {R"({"type":"stop","module_id":"m"} x)", "missing field `development_only`"},
      {R"({"type":"stop","module_id":"m","development_only":null})", "invalid type: null, expected a boolean"},
      {R"({"type":"stop","development_only":"x"})", "invalid type: string \"x\", expected a boolean"},
      {R"({"type":"stop","module_id":"a","module_id":"b","development_only":true})", "duplicate field `module_id`"},
      {kLaunchHead + R"(,"data_directory":null})", "invalid type: null, expected a string"},
      {R"({"type":"launch","launch_id":"l","module_id":"m","version":"1","executable":"/t","executable_sha256":"ab","single_instance":"true"})",
       "invalid type: string \"true\", expected a boolean"},
      {kLaunchHead + R"(,"components":{}})", "invalid type: map, expected a sequence"},
      {kLaunchHead + R"(,"components":[[]]})", "invalid length 0, expected struct ComponentLaunch with 4 elements"},
      {kLaunchHead + R"(,"components":[["a","1","/p",{},5]]})", "invalid length 5, expected 4 elements in sequence"},
      {kLaunchHead + R"(,"components":["x"]})", "invalid type: string \"x\", expected struct ComponentLaunch"},
      {kLaunchHead + R"(,"components":[{"component_id":"a","version":"1","path":"/p"}]})", "missing field `files`"},
      {kLaunchHead + R"(,"components":[{"component_id":"a","version":"1","path":"/p","files":[]}]})",
       "invalid type: sequence, expected a map"},
      {kLaunchHead + R"(,"components":[{"component_id":"a","version":"1","path":"/p","files":{"x":1}}]})",
       "invalid type: integer `1`, expected a string"},
      {R"({"type":"launch"})", "missing field `launch_id`"},
      // the positional form
      {R"(["stop","m"])", "invalid length 1, expected struct variant ControlCommand::Stop with 2 elements"},
      {R"(["activate_existing"])",
       "invalid length 0, expected struct variant ControlCommand::ActivateExisting with 1 element"},
      {R"(["activate_existing","a","b"])", "invalid length 2, expected 1 element in sequence"},
      {R"(["ping",1])", "invalid length 1, expected 0 elements in sequence"},
      {R"(["launch"])", "invalid length 0, expected struct variant ControlCommand::Launch with 10 elements"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // Nothing is dereferenced, so a wrong message in one case leaves the remaining ones to run.
    EXPECT_EQ(message_of(decode_command(cases[i].line)), cases[i].message);
  }
}

// The object is the first level and each array adds one. With 126 arrays the depth is 127, which
// passes; with 127 it is 128, which is refused, even though ping has no use for x.
TEST(ControlCommand, NestingCountsUnknownMembersToo) {
  const std::string head = R"({"type":"ping","x":)";
  auto deepest = decode_command(head + nested_arrays(126) + "}");
  EXPECT_TRUE(deepest) << deepest.error().message();
  // The fault is placed at the bracket that goes too deep. The head is 19 characters long and the
  // brackets follow it directly, so the 127th stands at column 19 + 127 = 146.
  EXPECT_EQ(message_of(decode_command(head + nested_arrays(127) + "}")),
            "recursion limit exceeded at line 1 column " + std::to_string(head.size() + 127));
}

}  // namespace
}  // namespace tovik::protocol
