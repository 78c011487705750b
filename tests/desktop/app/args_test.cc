#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "base/json/record.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::message_of;

Json parse(std::string_view text) { return *json::parse(text); }

TEST(CommandArgs, RequiredTypes) {
  const Json object = parse(
      R"({"email":"a@b.c","flag":true,"id":-5,"points":18446744073709551615,"payload":null,"num":1.5,"neg":-1,"text":"true","big":9223372036854775808})");
  Args args("cmd", object);
  EXPECT_EQ(*args.text("email"), "a@b.c");
  EXPECT_EQ(*args.flag("flag"), true);
  EXPECT_EQ(*args.i64("id"), -5);
  EXPECT_EQ(*args.u64("points"), 18446744073709551615u);
  ASSERT_TRUE(args.value("payload"));
  EXPECT_TRUE(args.value("payload")->is_null());

  struct Case {
    std::string message;
    std::string expected;
  };
  const Case cases[] = {
      {message_of(args.text("missing")), "invalid args `missing` for command `cmd`: missing required key `missing`"},
      {message_of(args.text("flag")), "invalid args `flag` for command `cmd`: invalid type: boolean `true`, expected a string"},
      // A string of the wrong type is never quoted: it may be a secret.
      {message_of(args.flag("text")), "invalid args `text` for command `cmd`: invalid type: string, expected a boolean"},
      {message_of(args.i64("email")), "invalid args `email` for command `cmd`: invalid type: string, expected i64"},
      {message_of(args.u64("email")), "invalid args `email` for command `cmd`: invalid type: string, expected u64"},
      {message_of(args.i64("num")), "invalid args `num` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
      {message_of(args.u64("num")), "invalid args `num` for command `cmd`: invalid type: floating point `1.5`, expected u64"},
      {message_of(args.u64("neg")), "invalid args `neg` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {message_of(args.i64("big")), "invalid args `big` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {message_of(args.text("payload")), "invalid args `payload` for command `cmd`: invalid type: null, expected a string"},
      {message_of(args.value("absent")), "invalid args `absent` for command `cmd`: missing required key `absent`"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].message, cases[i].expected);
  }
}

TEST(CommandArgs, OptionalAbsentOrNull) {
  const Json object = parse(R"({"code":"","none":null,"bad":5,"payload":{}})");
  Args args("login", object);
  EXPECT_EQ(*args.optional_text("code"), std::optional<std::string>(""));
  EXPECT_EQ(*args.optional_text("none"), std::nullopt);
  EXPECT_EQ(*args.optional_text("absent"), std::nullopt);
  EXPECT_EQ(message_of(args.optional_text("bad")),
            "invalid args `bad` for command `login`: invalid type: integer `5`, expected a string");
  EXPECT_EQ(*args.optional_value("payload"), std::optional<Json>(Json::object()));
  EXPECT_EQ(*args.optional_value("none"), std::nullopt);

  // Arguments that are not an object have no keys.
  const Json not_object = parse("[1]");
  EXPECT_EQ(message_of(Args("x", not_object).text("a")), "invalid args `a` for command `x`: missing required key `a`");
}

TEST(CommandTable, ExactNames) {
  CommandTable table;
  table.add("catalog", Runs::kTask, [](AppState&, const Args&) -> Result<Answer> { return Answer(Json(1)); });
  EXPECT_NE(table.find("catalog"), nullptr);
  EXPECT_EQ(table.find("Catalog"), nullptr);
  EXPECT_EQ(table.find("catalog "), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(WorkerPool, RunsEverythingPostedAndReportsThrows) {
  std::atomic<int> done{0};
  {
    WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) pool.post([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);

  WorkerPool blocking(2);
  Result<int> ok = run_blocking(blocking, []() -> Result<int> { return 42; });
  EXPECT_EQ(*ok, 42);
  Result<int> thrown = run_blocking(blocking, []() -> Result<int> { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(message_of(thrown), "task failed: disk on fire");
  // The pool survives a throwing job.
  EXPECT_EQ(*run_blocking(blocking, []() -> Result<int> { return 7; }), 7);
}

}  // namespace
}  // namespace tovik::desktop
