#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/text_patterns.h"
#include "tests/support/pcre_oracle.h"

namespace tovik {
namespace {

constexpr TextPattern kAll[] = {TextPattern::kEmail,           TextPattern::kPhone,         TextPattern::kUserPath,
                                TextPattern::kWindowsUserPath, TextPattern::kPosixUserPath, TextPattern::kUrl,
                                TextPattern::kInlineSecret,    TextPattern::kBearer,        TextPattern::kJwt,
                                TextPattern::kSensitiveKey};

std::string name_of(TextPattern pattern) { return std::string(pattern_expression(pattern)); }

void expect_as_pcre(TextPattern pattern, const std::string& text) {
  EXPECT_EQ(test::describe_matches(test::scanner_matches(pattern, text)),
            test::describe_matches(test::pcre_matches(pattern_expression(pattern), text)))
      << "pattern " << name_of(pattern) << "\ntext: " << text;
}

TEST(TextPatterns, MatchesAsPcreFindsThem) {
  // The points where Unicode, (?i) and backtracking decide, per pattern.
  struct Case {
    TextPattern pattern;
    std::string text;
    std::string matches;  // what PCRE2 finds, written as describe_matches writes it
  };
  const Case cases[] = {
      // e-mail: the rightmost "." whose letters end at a boundary; a word
      // character (Chinese, a digit) right after the letters is none
      {TextPattern::kEmail, "a.b@c.d.ef x", "0-10 (-) (-)\n"},
      {TextPattern::kEmail, "bob@mail.example.com谢谢", "0-16 (-) (-)\n"},
      {TextPattern::kEmail, "bob@example.com谢谢", ""},
      {TextPattern::kEmail, "bob@example.co1", ""},
      // (?i)[A-Z] takes the long s and the Kelvin sign, two bytes and three
      {TextPattern::kEmail, "\xC5\xBF@a.\xE2\x84\xAAx", "0-9 (-) (-)\n"},
      // a boundary inside a run of local characters starts the match there
      {TextPattern::kEmail, "..a@b.cd", "2-8 (-) (-)\n"},
      {TextPattern::kEmail, "%41%42@b.cd", "1-11 (-) (-)\n"},
      // phone: ^ first, then the neighbour; the "+86" prefix tried longest first
      {TextPattern::kPhone, "13800138000", "0-11 (0-0) (11-11)\n"},
      {TextPattern::kPhone, "x+86-13800138000中", "0-19 (0-1) (16-19)\n"},
      {TextPattern::kPhone, "8613800138000 ", "0-14 (0-0) (13-14)\n"},
      {TextPattern::kPhone, "13800138000,13900139000", "0-12 (0-0) (11-12)\n"},
      {TextPattern::kPhone, "913800138000", ""},
      // user paths: group 1 for a drive, group 2 for /home/
      {TextPattern::kUserPath, R"(c:\USERS\bob x\y)", "0-14 (0-9) (-)\n"},
      {TextPattern::kUserPath, "/Home/al ice", "0-8 (-) (0-6)\n"},
      {TextPattern::kPosixUserPath, "/home//x", ""},
      {TextPattern::kWindowsUserPath,
       "\xC5\xBF:\\U\xC5\xBF"
       "ers\\n",
       "0-12 (0-11) (-)\n"},
      // URLs: "https" only when "://" follows
      {TextPattern::kUrl, "https//x http://a\"b", "9-17 (-) (-)\n"},
      // inline secrets: the bearer word is taken when a value follows it
      {TextPattern::kInlineSecret, "token = bearer abc, x", "0-18 (-) (-)\n"},
      {TextPattern::kInlineSecret, "token: bearer ,", "0-13 (-) (-)\n"},
      {TextPattern::kInlineSecret, "api-key=1 apikey=2 api_key =3 api__key=4",
       "0-9 (-) (-)\n10-18 (-) (-)\n19-29 (-) (-)\n"},
      {TextPattern::kInlineSecret,
       "coo\xE2\x84\xAA"
       "ie=1",
       "0-10 (-) (-)\n"},
      {TextPattern::kInlineSecret, "tokens=1 密码token=2", ""},
      // bearer tokens: twelve characters at least, (?i) for the letters
      {TextPattern::kBearer, "Bearer abcdefghijk Bearer abcdefghijkl", "19-38 (-) (-)\n"},
      // JWTs: the third segment gives back characters to end at a boundary
      {TextPattern::kJwt, "eyJaaaaaaaa.bbbbbbbb.cccccccc-", "0-29 (-) (-)\n"},
      {TextPattern::kJwt, "-eyJ-aaaaaaa.bbbbbbbb.cccccccc-----", "1-30 (-) (-)\n"},
      {TextPattern::kJwt, "xeyJaaaaaaaa.bbbbbbbb.cccccccc", ""},
      {TextPattern::kJwt, "eyJaaaaaaaa.bbbbbbbb.cccccccc中", ""},
      // sensitive keys: anywhere, no boundary
      {TextPattern::kSensitiveKey, "csrf_TOKEN_value", "5-10 (5-10) (-)\n"},
      {TextPattern::kSensitiveKey, "header", ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const Case& c = cases[i];
    EXPECT_EQ(test::describe_matches(test::pcre_matches(pattern_expression(c.pattern), c.text)), c.matches)
        << "the table's expectation is PCRE2's";
    expect_as_pcre(c.pattern, c.text);
  }
}

// Random texts of pieces that start, continue and break matches of every
// pattern, among characters whose Unicode classes matter.
std::string random_text(std::mt19937& random, const std::vector<std::string>& pieces, int max_pieces) {
  std::string text;
  const int count = std::uniform_int_distribution<int>(0, max_pieces)(random);
  for (int i = 0; i < count; ++i) text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
  return text;
}

const std::vector<std::string>& corpus_pieces() {
  static const std::vector<std::string> pieces = {
      // letters, also those (?i) folds to ASCII, and others
      "a", "Z", "k", "s", "x", "\xE2\x84\xAA", "\xC5\xBF", "\xC3\xA9", "\xC4\xB0", "\xC4\xB1", "\xE4\xB8\xAD",
      // digits and numbers of other scripts, marks, connectors
      "0", "1", "3", "6", "8", "9", "\xD9\xA3", "\xC2\xB2", "\xE2\x85\xAB", "\xCC\x81", "\xE2\x80\xBF", "_",
      // punctuation the patterns care about
      ".", "@", "-", "%", "+", "~", "/", "\\", ":", "=", ",", ";", "&", "]", "}", "\"", "'", "*", "?", "<", ">", "|",
      "#",
      // white space, ASCII and not
      " ", "\t", "\n", "\v", "\xC2\xA0", "\xE2\x80\xA8", "\xE3\x80\x80", "\xC2\x85", "\xE2\x80\x8B",
      // pieces of matches
      "eyJ", "abcdefgh", "ABCDEFGH12", "bearer", "Bearer ", "BEARER", "token", "ToKeN", "api", "_key", "-key", "key",
      "access", "refresh", "secret", "password", "passwd", "authorization", "cookie", "signature", "http", "https",
      "://", "Users", "USERS", "home", "/home/", "C:\\Users\\", "86", "+86", "13800138000", "1380013800", "@b.co",
      ".com", "mail.example", "\xF0\x9F\x98\x80"};
  return pieces;
}

// Pieces that make up the pattern's matches and near misses, so that many
// generated texts hold one.
std::vector<std::string> focused_pieces(TextPattern pattern) {
  switch (pattern) {
    case TextPattern::kEmail:
      return {"a",
              "Z",
              "1",
              ".",
              "_",
              "%",
              "+",
              "-",
              "@",
              "b.co",
              "ex.com",
              "a@b.co",
              "x@y.z.ab",
              "\xC5\xBF",
              "\xE2\x84\xAA",
              "\xE4\xB8\xAD",
              " ",
              "x.yz",
              ".."};
    case TextPattern::kPhone:
      return {"1", "3", "8", "6", "0", "9", "13800138000", "+86", "86", "-", " ", "a", "\xE4\xB8\xAD", ","};
    case TextPattern::kUserPath:
    case TextPattern::kWindowsUserPath:
    case TextPattern::kPosixUserPath:
      return {"C:\\Users\\",
              "c:\\USERS\\",
              "\xC5\xBF:\\u\xC5\xBF"
              "ers\\",
              "/home/",
              "/HOME/",
              "bob",
              "a b",
              "\\",
              "/",
              ":",
              "*",
              "|",
              " ",
              "\t",
              "\xE4\xB8\xAD",
              "\xC2\xA0"};
    case TextPattern::kUrl:
      return {"http", "https", "://", "http://", "https://x",    "s",           "/", ":", "a.b",
              "?x=1", "\"",    "'",   " ",       "\xE3\x80\x80", "\xE4\xB8\xAD"};
    case TextPattern::kInlineSecret:
    case TextPattern::kSensitiveKey:
      return {"token",
              "TOKEN",
              "api",
              "key",
              "_",
              "-",
              " token=",
              "api_key:",
              "access",
              "refresh",
              "passwd",
              "password",
              "coo\xE2\x84\xAAie",
              "=",
              ":",
              " ",
              "\t",
              "bearer",
              "Bearer",
              "abc",
              ",",
              ";",
              "&",
              "]",
              "}",
              "\"",
              "'",
              "\xE4\xB8\xAD",
              "x"};
    case TextPattern::kBearer:
      return {
          "bearer", "BEARER", "Bearer", " ", "\t", "bearer abcdefghijk", "abcdefgh",     "ABCD",         "1234", ".",
          "_",      "~",      "+",      "/", "-",  "\xC5\xBF",           "\xE2\x84\xAA", "\xE4\xB8\xAD", "x"};
    case TextPattern::kJwt:
      return {"eyJ", "eyJabcdefgh", "abcdefgh", "abcdefgh.", ".abcdefgh",    "ABCDEFGH", "0123",
              "_",   "-",           ".",        "x",         "\xE4\xB8\xAD", " ",        "\xC3\xA9"};
  }
  return {};
}

TEST(TextPatterns, AgreeWithPcreOnALargeGeneratedCorpus) {
  std::mt19937 random(20240501);
  for (TextPattern pattern : kAll) {
    SCOPED_TRACE(name_of(pattern));
    // Mostly the pattern's own pieces, among all the others.
    std::vector<std::string> pieces = corpus_pieces();
    const std::vector<std::string> focused = focused_pieces(pattern);
    for (int copies = 0; copies < 20; ++copies) pieces.insert(pieces.end(), focused.begin(), focused.end());
    for (int round = 0; round < 20000; ++round) {
      const std::string text = random_text(random, pieces, round % 10 == 0 ? 200 : 30);
      const std::string ours = test::describe_matches(test::scanner_matches(pattern, text));
      const std::string theirs = test::describe_matches(test::pcre_matches(pattern_expression(pattern), text));
      if (ours != theirs) {
        ADD_FAILURE() << "text: " << text << "\nscanner:\n" << ours << "PCRE2:\n" << theirs;
        break;
      }
    }
  }
}

TEST(TextPatterns, RunsThatABacktrackingSearchRescansAgreeToo) {
  // Texts on which each start position rescans the same run: quadratic for
  // PCRE2, one pass here, and the same matches.
  const auto repeat = [](std::string_view piece, size_t times) {
    std::string out;
    for (size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  const std::string texts[] = {
      repeat("a.", 3000) + "@b",
      repeat("a.", 3000) + "@b.cd",
      repeat("%41", 2000) + "@x.yz",
      repeat("a@", 3000),
      repeat("eyJ-", 2000) + ".x",
      repeat("eyJ-", 2000) + "." + repeat("b", 9) + "." + repeat("c-", 3000),
      repeat("token ", 2000) + "=",
      repeat("bearer ", 2000) + "x",
      repeat("1", 6000),
      repeat("/home/", 2000),
      repeat("C:\\Users\\", 1000),
      repeat("http", 3000) + "://",
  };
  for (const std::string& text : texts) {
    for (TextPattern pattern : kAll) {
      SCOPED_TRACE(name_of(pattern));
      expect_as_pcre(pattern, text);
    }
  }
}

TEST(TextPatterns, SearchesStartWhereTheyAreToldToAndLookBehind) {
  // \b and ^ see the characters before the start of the search.
  EXPECT_FALSE(find_pattern(TextPattern::kPhone, "x13800138000", 1));
  EXPECT_FALSE(find_pattern(TextPattern::kJwt, "aeyJaaaaaaaa.bbbbbbbb.cccccccc", 1));
  // "b" follows a word character: no boundary before it.
  EXPECT_FALSE(find_pattern(TextPattern::kEmail, "ab@c.de", 1));
  auto email = find_pattern(TextPattern::kEmail, "x ab@c.de", 1);
  ASSERT_TRUE(email);
  EXPECT_EQ(email->begin, 2u);
  EXPECT_EQ(email->end, 9u);
}

}  // namespace
}  // namespace tovik
