/*
 * Pins the JSON reader's results and its exact failure messages, line and column included. Text
 * takes two routes: json::parse builds a Json value, while json::decode fills a record straight
 * from the text; json::decode_value fills the same record from a value already built. Sample is
 * the record shared by the record tests, and the routes are expected to agree on what they refuse.
 * Messages from decode_value carry no position, since there is no text to point into.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/json/record.h"
#include "tests/support/expect.h"
#include "tests/support/json_text.h"

namespace tovik {
namespace {

using json::Json;
using test::message_of;

// A record of the desktop's kind: objects only, optional and defaulted members.
struct Sample {
  int64_t id = 0;
  std::string name;
  std::optional<std::string> note;
  // Starts at a nonzero number, so a default that was kept can be told from a member that was
  // merely zeroed.
  uint32_t count = 3;
  std::vector<std::string> tags;
  bool flag = true;
};

// Without kDefault a member must be present, except the optional `note`, which may be absent or
// null. kDefault lets a member be absent and keep its initial value, but a null is still refused,
// as for `count`. Only `flag` also takes null as absent.
constexpr auto json_record(std::type_identity<Sample>) {
  using namespace json;
  return record<Sample>("Sample", field("id", &Sample::id), field("name", &Sample::name), field("note", &Sample::note),
                        field("count", &Sample::count, kDefault), field("tags", &Sample::tags, kDefault),
                        field("flag", &Sample::flag, kDefault | kNullAsDefault));
}

TEST(JsonParse, KeepsNumberKindsAndLastOfRepeatedKeys) {
  auto v = json::parse(
      R"({"u":18446744073709551615,"i":-9223372036854775808,"f":5.0,"big":-9223372036854775809,"z":-0,"k":1,"k":2})");
  // Ends the test on failure, so the lines below never dereference a failed result.
  ASSERT_TRUE(v) << v.error().message();
  EXPECT_TRUE((*v)["u"].is_number_unsigned());
  EXPECT_EQ((*v)["u"].get<uint64_t>(), UINT64_MAX);
  EXPECT_TRUE((*v)["i"].is_number_integer());
  EXPECT_EQ((*v)["i"].get<int64_t>(), INT64_MIN);
  // A number is a float when it is written with a fraction, even 5.0, or when no 64-bit integer
  // can hold it: `big` is one below INT64_MIN. `-0` is a float as well, because an integer would
  // lose the sign.
  EXPECT_TRUE((*v)["f"].is_number_float());
  EXPECT_TRUE((*v)["big"].is_number_float());
  EXPECT_TRUE((*v)["z"].is_number_float());
  // The sign bit is asked for directly because -0.0 compares equal to 0.0.
  EXPECT_TRUE(std::signbit((*v)["z"].get<double>()));
  EXPECT_EQ((*v)["k"], 2);
}

TEST(JsonParse, Strings) {
  struct Case {
    std::string text;
    std::string value;  // or the message when it fails
    bool ok;
  };
  const Case cases[] = {
      {R"("a\"\\\/\b\f\n\r\t")", "a\"\\/\b\f\n\r\t", true},
      {R"("\u00e9\u4e2d")", "é中", true},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
      {"\"raw é and 中\"", "raw é and 中", true},
      {R"("\x")", "invalid escape at line 1 column 3", false},
      {R"("\u12g4")", "invalid escape at line 1 column 6", false},
      {R"("\u12)", "EOF while parsing a string at line 1 column 5", false},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 7", false},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 8", false},
      {R"("\ud83d\u0041")", "lone leading surrogate in hex escape at line 1 column 13", false},
      {"\"a\xff\"", "invalid unicode code point at line 1 column 3", false},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3", false},
      {"\"abc", "EOF while parsing a string at line 1 column 4", false},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto v = json::parse(cases[i].text);
    if (cases[i].ok) {
      // An ASSERT leaves the whole test, not just this round of the loop, so the cases after a
      // failing one are not run.
      ASSERT_TRUE(v) << v.error().message();
      EXPECT_EQ(v->get<std::string>(), cases[i].value);
    } else {
      EXPECT_EQ(message_of(v), cases[i].value);
    }
  }
}

TEST(JsonParse, SyntaxFailures) {
  struct Case {
    std::string text;
    std::string message;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"[1,2", "EOF while parsing a list at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {R"({"a"})", "expected `:` at line 1 column 5"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"+1", "expected value at line 1 column 1"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-x", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"00", "invalid number at line 1 column 2"},
      {"1e400", "number out of range at line 1 column 5"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulL", "expected ident at line 1 column 4"},
      {"[1]\n\n  x", "trailing characters at line 3 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::parse(cases[i].text)), cases[i].message);
  }
  // Tiny numbers become zero rather than failing.
  EXPECT_EQ(json::parse("1e-400")->get<double>(), 0.0);
}

TEST(JsonParse, RangeIsDecidedByTheNumbersMagnitude) {
  // Digits and exponent together place the leading digit, however many
  // digits either has: 10^799999 and 10^-800000 written out at length.
  const std::string zeros(200000, '0');
  struct Case {
    std::string text;
    std::optional<double> value;  // none: "number out of range"
  };
  // The largest double has 309 digits before the point: 17 digits and 292 zeros still fit, while
  // 18 followed by 307 zeros has the same length and is too large. In the last case the 1 stands
  // at 10^-401, and the exponent of 400 brings it back to 10^-1.
  const Case cases[] = {
      {"0." + zeros + "1e1000000", std::nullopt},  // 10^799999
      {"1" + zeros + "e-1000000", 0.0},            // 10^-800000
      {"-1" + zeros + "e-1000000", -0.0},
      {"1" + zeros, std::nullopt},                  // 10^200000
      {"0." + zeros + "1", 0.0},                    // 10^-200001
      {"1e99999999999999999999999", std::nullopt},  // an exponent beyond 64 bits
      {"1e-99999999999999999999999", 0.0},
      {"0.0001e99999999999999999999999", std::nullopt},
      {"0e99999999999999999999999", 0.0},
      {"1e000000000000000000000000000308", 1e308},  // the exponent's leading zeros count for nothing
      {"17976931348623157" + std::string(292, '0'), 1.7976931348623157e308},
      {"18" + std::string(307, '0'), std::nullopt},
      {"0." + std::string(400, '0') + "1e400", 1e-1},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    auto v = json::parse(cases[i].text);
    if (!cases[i].value) {
      // The range can only be judged once the last exponent digit is read, so the column is the
      // length of the text.
      EXPECT_EQ(message_of(v), "number out of range at line 1 column " + std::to_string(cases[i].text.size()));
      continue;
    }
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(v->get<double>(), *cases[i].value);
    // Needed beside the comparison above, which would accept 0.0 where -0.0 is expected.
    EXPECT_EQ(std::signbit(v->get<double>()), std::signbit(*cases[i].value));
  }
}

TEST(JsonParse, NestingLimit) {
  // 127 levels are the most accepted; the 128th opening bracket is refused as soon as it is read.
  // Arrays and objects share the limit. Each `{"a":` takes 5 bytes, so the 128th brace stands at
  // column 127 * 5 + 1 = 636. The objects are never closed, which shows that the limit is reported
  // before the end of input is reached.
  EXPECT_TRUE(json::parse(test::nested_arrays(127)));
  EXPECT_EQ(message_of(json::parse(test::nested_arrays(128))), "recursion limit exceeded at line 1 column 128");
  std::string objects;
  for (int i = 0; i < 128; ++i) objects += R"({"a":)";
  EXPECT_EQ(message_of(json::parse(objects)),
            "recursion limit exceeded at line 1 column " + std::to_string(127 * 5 + 1));
}

TEST(RecordFromValue, MembersAndDefaults) {
  auto s = json::decode_value<Sample>(Json{{"id", -4}, {"name", "n"}, {"note", nullptr}, {"flag", nullptr}});
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, -4);
  EXPECT_EQ(s->name, "n");
  EXPECT_FALSE(s->note);
  EXPECT_EQ(s->count, 3u);  // the struct's own initial value
  EXPECT_TRUE(s->flag);     // null reads as absent for this member

  // Integers built in code are signed in the value but count by their sign.
  auto t =
      json::decode_value<Sample>(Json{{"id", 1}, {"name", "n"}, {"count", 7}, {"tags", {"a", "b"}}, {"note", "x"}});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->count, 7u);
  EXPECT_EQ(t->tags, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(t->note, "x");
}

TEST(RecordFromValue, Refused) {
  struct Case {
    Json value;
    std::string message;
  };
  // Type and range are separate refusals: 9223372036854775808 is an integer, one too large for
  // i64, and so an invalid value, while 1.0 is an invalid type although it is whole. In the last
  // case both members are wrong, and `id` is reported because it sorts before `name`, whatever
  // order they were written in.
  const Case cases[] = {
      // the first missing member in field order
      {Json::object(), "missing field `id`"},
      {Json{{"id", 1}}, "missing field `name`"},
      {Json::array({1, "n"}), "invalid type: sequence, expected struct Sample"},
      {Json(true), "invalid type: boolean `true`, expected struct Sample"},
      {Json{{"id", 9223372036854775808ull}, {"name", "n"}},
       "invalid value: integer `9223372036854775808`, expected i64"},
      {Json{{"id", 1.0}, {"name", "n"}}, "invalid type: floating point `1.0`, expected i64"},
      {Json{{"id", 1}, {"name", "n"}, {"count", nullptr}}, "invalid type: null, expected u32"},
      {Json{{"id", 1}, {"name", "n"}, {"tags", {1}}}, "invalid type: integer `1`, expected a string"},
      {Json{{"id", 1}, {"name", "n"}, {"tags", "a"}}, "invalid type: string \"a\", expected a sequence"},
      // key order decides which fault comes first
      {Json{{"name", 1}, {"id", "x"}}, "invalid type: string \"x\", expected i64"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(json::decode_value<Sample>(cases[i].value)), cases[i].message);
  }
}

TEST(RecordFromText, ObjectsOnlyAndTypes) {
  // An array is refused before its bracket is consumed, hence column 0.
  EXPECT_EQ(message_of(json::decode<Sample>(R"([1,"n"])")),
            "invalid type: sequence, expected struct Sample at line 1 column 0");
  EXPECT_EQ(message_of(json::decode<Sample>(R"({"id":1,"name":"n","tags":["a",2]})")),
            "invalid type: integer `2`, expected a string at line 1 column 32");
  // Members may come in any order, and an unknown one is passed over whole, however deep its value
  // goes.
  auto s = json::decode<Sample>(R"({"name":"n","id":2,"x":{"deep":[1,2,{"y":null}]}})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->id, 2);
}

TEST(RecordFromText, SkippedMembersAreCheckedAsReadOnesAre) {
  // Strings of members nobody reads, keys included, nested or not, fail as
  // the same string read would.
  struct Case {
    std::string skipped;
    std::string message;
  };
  // The text in front of the skipped value is 29 bytes long, so its first byte is column 30. For
  // bad UTF-8 the column is that of the last byte before the closing quote, not of the first bad
  // byte: `\xc0` is at 31, but 32 is reported. Bad escapes and control characters are reported
  // where they are met.
  const Case cases[] = {
      {"\"a\xff\"", "invalid unicode code point at line 1 column 32"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 32"},
      {"[\"ok\",{\"k\":\"\xed\xa0\x80\"}]", "invalid unicode code point at line 1 column 44"},
      {"{\"\xfe\":1}", "invalid unicode code point at line 1 column 32"},
      {R"("\ude00")", "lone leading surrogate in hex escape at line 1 column 36"},
      {R"({"k":["\ud83d\u0041"]})", "lone leading surrogate in hex escape at line 1 column 48"},
      {R"("\ud83d")", "unexpected end of hex escape at line 1 column 37"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 32"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const std::string text = R"({"id":1,"name":"n","skipped":)" + cases[i].skipped + "}";
    EXPECT_EQ(message_of(json::decode<Sample>(text)), cases[i].message);
    // The same bytes read as a value say the same.
    EXPECT_EQ(message_of(json::parse(text)), cases[i].message);
  }
  // Well-formed text in a skipped member still decodes.
  auto ok = json::decode<Sample>(R"({"id":1,"name":"n","skipped":["\ud83d\ude00","é中",{"\u00e9":"\n"}]})");
  EXPECT_TRUE(ok) << ok.error().message();
}

TEST(PlainValues, IntegerWidths) {
  // The limits of each width are tried from both sides: 4294967296 is UINT32_MAX + 1 and
  // -2147483649 is INT32_MIN - 1. Being integers, they fail as invalid values. `-0` fails as an
  // invalid type instead, since it reads as the float -0.0 even where an unsigned integer is
  // wanted.
  EXPECT_EQ(*json::decode<uint64_t>("18446744073709551615"), UINT64_MAX);
  EXPECT_EQ(message_of(json::decode<uint32_t>("4294967296")),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 10");
  EXPECT_EQ(*json::decode<int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(message_of(json::decode<int32_t>("-2147483649")),
            "invalid value: integer `-2147483649`, expected i32 at line 1 column 11");
  EXPECT_EQ(message_of(json::decode<uint64_t>("-0")),
            "invalid type: floating point `-0.0`, expected u64 at line 1 column 2");
  EXPECT_EQ(*json::decode<double>("1e3"), 1000.0);
}

}  // namespace
}  // namespace tovik
