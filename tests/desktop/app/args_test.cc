/*
 * Checks three pieces that stand between the window and a command's code: reading arguments from
 * JSON, finding a command by name, and running work on a pool. The argument tests describe one
 * struct through json_record, hand JSON text to read_args, and compare either the converted
 * members or the exact refusal. The table and pool tests need no window or platform: a command is
 * only looked up, and jobs are small lambdas whose effects are counted or returned.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "base/json/record.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::message_of;

// The result is dereferenced without a check, so each text given here must be valid JSON. Texts
// that are valid but of the wrong shape, such as `[1]`, are fine.
Json parse(std::string_view text) { return *json::parse(text); }

// One argument of each kind, checked in this order.
struct KindsArgs {
  std::string email;
  bool flag = false;
  int64_t id = 0;
  uint64_t points = 0;
  Json payload;
  std::optional<std::string> code;
  std::optional<Json> extra;
};
// The type_identity tag names the type without needing a value of it. The order of the fields
// decides which refusal comes first, so moving one changes the messages expected below.
constexpr auto json_record(std::type_identity<KindsArgs>) {
  using namespace json;
  using K = KindsArgs;
  return record<K>("KindsArgs", field("email", &K::email), field("flag", &K::flag), field("id", &K::id),
                   field("points", &K::points), field("payload", &K::payload), field("code", &K::code),
                   field("extra", &K::extra));
}

// The braces are left out so that a test can append further members before closing the object. The
// points value is 2^64 - 1, the largest uint64_t, which a detour through int64_t or double would
// not keep. The null payload counts as given.
const std::string kValid = R"("email":"a@b.c","flag":true,"id":-5,"points":18446744073709551615,"payload":null)";

TEST(CommandArgs, EachKindAsTheReaderConvertsIt) {
  // `other` is no field of KindsArgs and is skipped without an error. The empty `code` must arrive
  // as a present, empty string, not as none.
  auto args = read_args<KindsArgs>("cmd", parse("{" + kValid + R"(,"code":"","extra":{"a":1},"other":[]})"));
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_EQ(args->email, "a@b.c");
  EXPECT_EQ(args->flag, true);
  EXPECT_EQ(args->id, -5);
  EXPECT_EQ(args->points, 18446744073709551615u);
  EXPECT_TRUE(args->payload.is_null());
  EXPECT_EQ(args->code, std::optional<std::string>(""));
  EXPECT_EQ(args->extra, std::optional<Json>(Json{{"a", 1}}));

  // An optional argument that is absent or null is none.
  for (const std::string& rest : {std::string(), std::string(R"(,"code":null,"extra":null)")}) {
    SCOPED_TRACE(rest);
    auto none = read_args<KindsArgs>("cmd", parse("{" + kValid + rest + "}"));
    ASSERT_TRUE(none) << none.error().message();
    EXPECT_EQ(none->code, std::nullopt);
    EXPECT_EQ(none->extra, std::nullopt);
  }
}

// A case may hold several faults, but only the first in field order is reported. The id
// 9223372036854775808 is 2^63, one more than int64_t holds: it is an integer, so the refusal
// speaks of its value, while 1.5 is refused for its type.
TEST(CommandArgs, TheFirstRefusedArgumentInItsOrderIsNamed) {
  struct Case {
    std::string args;
    std::string expected;
  };
  const Case cases[] = {
      {R"({"flag":true})", "invalid args `email` for command `cmd`: missing required key `email`"},
      {R"({"email":true})", "invalid args `email` for command `cmd`: invalid type: boolean `true`, expected a string"},
      {R"({"email":null})", "invalid args `email` for command `cmd`: invalid type: null, expected a string"},
      // A string of the wrong type is never quoted: it may be a secret.
      {R"({"email":"e","flag":"true"})",
       "invalid args `flag` for command `cmd`: invalid type: string, expected a boolean"},
      {R"({"email":"e","flag":true,"id":"secret"})",
       "invalid args `id` for command `cmd`: invalid type: string, expected i64"},
      {R"({"email":"e","flag":true,"id":1.5})",
       "invalid args `id` for command `cmd`: invalid type: floating point `1.5`, expected i64"},
      {R"({"email":"e","flag":true,"id":9223372036854775808})",
       "invalid args `id` for command `cmd`: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"email":"e","flag":true,"id":1,"points":-1})",
       "invalid args `points` for command `cmd`: invalid value: integer `-1`, expected u64"},
      {R"({"email":"e","flag":true,"id":1,"points":"x"})",
       "invalid args `points` for command `cmd`: invalid type: string, expected u64"},
      // Any JSON value is a payload, but it must be there.
      {R"({"email":"e","flag":true,"id":1,"points":1})",
       "invalid args `payload` for command `cmd`: missing required key `payload`"},
      {"{" + kValid + R"(,"code":5})",
       "invalid args `code` for command `cmd`: invalid type: integer `5`, expected a string"},
      // A missing argument is named before a later one of the wrong type.
      {R"({"flag":"x"})", "invalid args `email` for command `cmd`: missing required key `email`"},
      // Arguments that are not an object have no keys.
      {"[1]", "invalid args `email` for command `cmd`: missing required key `email`"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(message_of(read_args<KindsArgs>("cmd", parse(cases[i].args))), cases[i].expected);
  }
}

// Lookup compares the whole name as it stands: no folding of case, no trimming, and a null pointer
// when nothing matches.
TEST(CommandTable, ExactNames) {
  CommandTable table;
  table.add("catalog", Runs::kTask, [](AppState&) -> Result<Answer> { return Answer(Json(1)); });
  EXPECT_NE(table.find("catalog"), nullptr);
  EXPECT_EQ(table.find("Catalog"), nullptr);
  EXPECT_EQ(table.find("catalog "), nullptr);
  EXPECT_EQ(table.find(""), nullptr);
}

TEST(WorkerPool, RunsEverythingPostedAndReportsThrows) {
  std::atomic<int> done{0};
  {
    // The inner block ends the pool before the count is read. The destructor must therefore run
    // all that is still queued and join its threads: with 3 workers, many of the 100 jobs are
    // likely still waiting when it starts. The counter is declared outside because the jobs hold a
    // reference to it.
    WorkerPool pool(3);
    for (int i = 0; i < 100; ++i) pool.post([&done] { ++done; });
  }
  EXPECT_EQ(done.load(), 100);

  WorkerPool blocking(2);
  Result<int> ok = run_blocking(blocking, []() -> Result<int> { return 42; });
  EXPECT_EQ(*ok, 42);
  // An exception must not leave the worker thread, where it would end the process. It comes back
  // to the caller as an error made of `task failed: ` and the exception's text.
  Result<int> thrown = run_blocking(blocking, []() -> Result<int> { throw std::runtime_error("disk on fire"); });
  EXPECT_EQ(message_of(thrown), "task failed: disk on fire");
  // The pool survives a throwing job.
  EXPECT_EQ(*run_blocking(blocking, []() -> Result<int> { return 7; }), 7);
}

}  // namespace
}  // namespace tovik::desktop
