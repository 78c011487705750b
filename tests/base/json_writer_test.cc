/*
 * Pins the exact text the JSON writer produces. Built values go through canonical, canonical_exact
 * or pretty, which sort keys; records go through write and write_pretty, which keep the declared
 * field order. Several cases start from parsed text or read the output back, so the reader and
 * writer are held to each other as well as to the expected strings.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "tests/support/expect.h"

namespace tovik {
namespace {

using json::Json;

// The fields are not in alphabetical order, so output in field order and sorted output can't be
// mistaken for each other.
struct Ordered {
  std::string zeta;
  uint64_t alpha = 0;
  std::optional<std::string> maybe;
  bool flag = false;
  int64_t signed_value = 0;
  std::vector<uint32_t> list;
};

constexpr auto json_record(std::type_identity<Ordered>) {
  using namespace json;
  return record<Ordered>("Ordered", field("zeta", &Ordered::zeta), field("alpha", &Ordered::alpha),
                         field("maybe", &Ordered::maybe), field("flag", &Ordered::flag),
                         field("signed_value", &Ordered::signed_value), field("list", &Ordered::list));
}

TEST(Writer, CanonicalSortsKeysAtEveryDepth) {
  auto v = json::parse(R"({ "b" : [ {"y":1, "x":2} ], "a" : {"d":null,"c":true} })");
  ASSERT_TRUE(v);
  EXPECT_EQ(json::canonical(*v), R"({"a":{"c":true,"d":null},"b":[{"x":2,"y":1}]})");
}

TEST(Writer, StringEscapes) {
  EXPECT_EQ(json::canonical(Json("\"\\\b\f\n\r\t\x01\x1f\x7f/é中")),
            "\"\\\"\\\\\\b\\f\\n\\r\\t\\u0001\\u001f\x7f/é中\"");
  // Invalid UTF-8 never reaches the output as such.
  EXPECT_EQ(json::canonical(Json::string_t("a\xff")), "\"a\xEF\xBF\xBD\"");
}

TEST(Writer, Numbers) {
  struct Case {
    const char* input;
    const char* written;
  };
  // Floats keep a `.0` or an exponent, so they read back as floats. The plain form reaches down to
  // 0.00001 and the next power of ten turns to 1e-6; at the upper end 16 digits before the point
  // are still plain, while 1e16 is not. The last input is UINT64_MAX + 1, so it has already become
  // a double when parsed.
  const Case cases[] = {
      {"10", "10"},
      {"-10", "-10"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0e3", "1000.0"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"1e300", "1e300"},
      {"1e16", "1e16"},
      {"1234567890123456.0", "1234567890123456.0"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"123456.789e3", "123456789.0"},
      {"1.2345678901234567e-8", "1.2345678901234567e-8"},
      {"18446744073709551616", "1.8446744073709552e19"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].input);
    auto v = json::parse(cases[i].input);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(json::canonical(*v), cases[i].written);
  }
}

TEST(Writer, CanonicalExactRefusesWhatItCannotWriteFaithfully) {
  auto parsed = json::parse(R"({"b":[1.0e3,"é"],"a":null})");
  ASSERT_TRUE(parsed);
  auto text = json::canonical_exact(*parsed);
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, json::canonical(*parsed));

  struct Case {
    Json value;
    const char* message;
  };
  // The check has to reach object keys and nested values, not just the top level: `k\xc3` is a key
  // cut off inside a character, and the NaN sits one object down.
  const Case cases[] = {
      {Json::array({1, Json::string_t("a\xff")}), "string is not valid UTF-8"},
      {Json::object({{"k\xc3", 1}}), "string is not valid UTF-8"},
      {Json::object({{"n", {{"deep", std::nan("")}}}}), "number is not finite"},
      {Json(-std::numeric_limits<double>::infinity()), "number is not finite"},
      {Json::binary({1, 2}), "value has no JSON form"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    // `canonical` alone would write these as something else.
    EXPECT_EQ(test::message_of(json::canonical_exact(cases[i].value)), cases[i].message);
  }
}

TEST(Writer, PrettyHasTwoSpacesAndNoFinalLineFeed) {
  auto v = json::parse(R"({"b":[1,2],"a":1,"c":{},"d":[],"e":{"x":"工具数据"}})");
  ASSERT_TRUE(v);
  // Keys come out sorted here too, and an empty object or array stays on one line.
  EXPECT_EQ(json::pretty(*v),
            "{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ],\n  \"c\": {},\n  \"d\": [],\n  \"e\": {\n    \"x\": "
            "\"工具数据\"\n  }\n}");
}

TEST(Writer, RecordsKeepFieldOrder) {
  // The values are matched to the members by position. `alpha` is UINT64_MAX, which would lose its
  // last digits if it passed through a double.
  Ordered r{"z\"", 18446744073709551615ull, std::nullopt, true, -5, {1, 2}};
  EXPECT_EQ(json::write(r),
            R"({"zeta":"z\"","alpha":18446744073709551615,"maybe":null,"flag":true,"signed_value":-5,"list":[1,2]})");
  r.maybe = "m";
  r.list.clear();
  EXPECT_EQ(json::write_pretty(r),
            "{\n  \"zeta\": \"z\\\"\",\n  \"alpha\": 18446744073709551615,\n  \"maybe\": \"m\",\n  \"flag\": true,\n"
            "  \"signed_value\": -5,\n  \"list\": []\n}");
  // What the writer writes, the reader reads back the same.
  auto back = json::decode<Ordered>(json::write(r));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->zeta, r.zeta);
  EXPECT_EQ(back->alpha, r.alpha);
  EXPECT_EQ(back->maybe, r.maybe);
}

TEST(Writer, PathsMustBeText) {
  EXPECT_EQ(*json::path_to_json_text("/home/工具"), "/home/工具");
  EXPECT_EQ(test::message_of(json::path_to_json_text("/a\xff")), "path contains invalid UTF-8 characters");
}

TEST(Writer, ParseOfCanonicalIsTheSameValue) {
  // Holds the values likeliest to change on the way: a negative exponent, a zero byte inside a
  // string, and an empty array two objects down. The second canonical text must equal the first,
  // so writing again changes nothing.
  auto v = json::parse(R"({"n":[1,-2,3.25,1e-7,null,true,"s\u0000"],"o":{"k":{"k":[]}}})");
  ASSERT_TRUE(v);
  auto again = json::parse(json::canonical(*v));
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *v);
  EXPECT_EQ(json::canonical(*again), json::canonical(*v));
}

}  // namespace
}  // namespace tovik
