/*
 * Covers the error chain, the texts made from it, and the way Result and Status carry it. Two
 * small functions, one calling the other, stand in for real callers: the inner one fails, the
 * outer one adds context and returns early. The other cases build errors directly and compare the
 * rendered text exactly, line breaks and indents included.
 */
#include "base/error.h"

#include <gtest/gtest.h>

namespace tovik {
namespace {

Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return Error("not a digit: " + std::string(1, c));
  return c - '0';
}

Result<int> sum_digits(std::string_view s) {
  int total = 0;
  for (char c : s) {
    // Context goes on before TOVIK_TRY, because the macro returns the error as it stands at that
    // point. For "1x3" the loop stops at `x` and the total of 1 is dropped.
    auto d = parse_digit(c).context("read digit");
    TOVIK_TRY(d);
    total += *d;
  }
  return total;
}

TEST(Error, ContextWrapsOutermostFirst) {
  // Each context() call goes in front of the chain, so index 0 is the last one added and the root
  // cause stays at the end.
  Error e = Error("No such file or directory (os error 2)").context("create /x").context("initialize");
  EXPECT_EQ(e.message(), "initialize");
  ASSERT_EQ(e.chain().size(), 3u);
  EXPECT_EQ(e.chain()[1].message, "create /x");
  EXPECT_EQ(e.one_line(), "initialize: create /x: No such file or directory (os error 2)");
}

TEST(Error, ReportFormsByNumberOfCauses) {
  struct Case {
    Error error;
    const char* report;
  };
  // A single cause stands unnumbered after four spaces; from two on they are numbered from 0.
  // Further lines of a numbered cause get seven spaces, four and the width of `0: `, to line up
  // with its text.
  const Case cases[] = {
      {Error("--server is required"), "--server is required"},
      {Error("inner").context("decode pipe message"), "decode pipe message\n\nCaused by:\n    inner"},
      {Error("root").context("middle").context("outer"), "outer\n\nCaused by:\n    0: middle\n    1: root"},
      {Error("line one\nline two").context("outer"), "outer\n\nCaused by:\n    line one\n    line two"},
      {Error("a\nb").context("m").context("o"), "o\n\nCaused by:\n    0: m\n    1: a\n       b"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(cases[i].error.report(), cases[i].report);
  }
}

TEST(Error, TryReturnsTheFirstFailureWithItsContext) {
  EXPECT_EQ(*sum_digits("123"), 6);
  auto failed = sum_digits("1x3");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "read digit: not a digit: x");
}

TEST(Error, SystemErrorKeepsItsCodeThroughContext) {
  // The code belongs to the root cause, so has_code has to look past the context in front of it.
  Error e = errno_error(ENOENT).context("read /nowhere");
  EXPECT_TRUE(e.has_code(std::errc::no_such_file_or_directory));
  EXPECT_FALSE(e.has_code(std::errc::permission_denied));
  EXPECT_EQ(e.chain()[1].message, "No such file or directory (os error 2)");
}

TEST(Error, StatusDefaultsToSuccess) {
  Status ok;
  EXPECT_TRUE(ok);
  Status failed = Status(Error("x")).context("y");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().one_line(), "y: x");
}

}  // namespace
}  // namespace tovik
