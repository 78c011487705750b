/*
 * Checks the text helpers with tables of input and expected output: Unicode trimming, repair and
 * validation of UTF-8, and ASCII-only case handling.
 */
#include <gtest/gtest.h>

#include "base/text.h"

namespace tovik {
namespace {

TEST(Text, TrimUnicodeWhiteSpace) {
  const std::pair<const char*, const char*> cases[] = {
      {"  a b  ", "a b"},
      {"\t\r\n x \v\f", "x"},
      {"\u3000x\u00a0", "x"},
      {"\u0085x\u2029\u202f", "x"},
      {"\u1680\u2000\u200a\u205f", ""},
      {"", ""},
      {"   ", ""},
      {"\u200bx\u200b", "\u200bx\u200b"},  // zero width space is no white space
      {"中 文", "中 文"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(trim_unicode(in), out);
  }
}

TEST(Text, LossyUtf8ReplacesMaximalSubparts) {
  // One U+FFFD stands for each longest start of a valid sequence. F0 90 80 could still have become
  // a character, so the three bytes give one mark; after E0 the byte 80 is not allowed, so E0 80
  // gives two.
  const std::pair<std::string, std::string> cases[] = {
      {"plain 中", "plain 中"},
      {"a\xff"
       "b",
       "a\uFFFDb"},
      {"\xe0\x80", "\uFFFD\uFFFD"},
      {"\xf0\x90\x80", "\uFFFD"},
      {"\xf0\x90\x80"
       "A",
       "\uFFFDA"},
      {"\xed\xa0\x80", "\uFFFD\uFFFD\uFFFD"},  // an encoded surrogate
      {"\xc0\xaf", "\uFFFD\uFFFD"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(lossy_utf8(in), out);
    EXPECT_TRUE(is_valid_utf8(lossy_utf8(in)));
  }
  // The bad byte comes ninth, after eight ASCII bytes, so a check that looked only at whole blocks
  // of eight would miss it.
  EXPECT_FALSE(is_valid_utf8("abcdefgh\x80"));
  EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // beyond U+10FFFF
  EXPECT_TRUE(is_valid_utf8("\xf4\x8f\xbf\xbf"));
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/\xff")), "/tmp/\uFFFD");
}

TEST(Text, AsciiCaseOnly) {
  EXPECT_TRUE(equals_ascii_ci("ABC@Example.com", "abc@example.COM"));
  EXPECT_FALSE(equals_ascii_ci("É", "é"));
  EXPECT_FALSE(equals_ascii_ci("ab", "abc"));
  EXPECT_EQ(ascii_lower("StAnDaRd É"), "standard É");
}

}  // namespace
}  // namespace tovik
