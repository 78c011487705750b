#include <gtest/gtest.h>

#include <chrono>
#include <iterator>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/json/basics.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "desktop/diagnostics/redaction.h"
#include "tests/support/numbered.h"
#include "tests/support/pcre_oracle.h"

namespace tovik::desktop {
namespace {

using json::Json;

std::string repeat(std::string_view piece, size_t times) {
  std::string out;
  for (size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(DesktopRedaction, ExpressionsAreTranscribedExactly) {
  // The byte lengths check the escaping of the raw strings; a text that is
  // not its scanner's would end the program on first use.
  EXPECT_EQ(EMAIL_REGEX.size(), 45u);
  EXPECT_EQ(PHONE_REGEX.size(), 49u);
  EXPECT_EQ(WINDOWS_USER_PATH_REGEX.size(), 36u);
  EXPECT_EQ(POSIX_USER_PATH_REGEX.size(), 19u);
  EXPECT_EQ(INLINE_SECRET_REGEX.size(), 156u);
  EXPECT_EQ(BEARER_REGEX.size(), 37u);
  EXPECT_EQ(JWT_REGEX.size(), 62u);
  EXPECT_EQ(URL_REGEX.size(), 18u);
  EXPECT_EQ(DESKTOP_REDACTION_STEPS().size(), 8u);
  EXPECT_EQ(DESKTOP_REDACTION_STEPS().data(), DESKTOP_REDACTION_STEPS().data());
}

TEST(DesktopRedactionDeathTest, AnExpressionThatIsNotItsScannersEndsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // One character off the e-mail expression: the program stops with the
  // expression's failure text instead of searching with the wrong meaning.
  const std::string wrong = std::string(EMAIL_REGEX.substr(0, EMAIL_REGEX.size() - 1));
  EXPECT_DEATH(checked_pattern(TextPattern::kEmail, wrong, "valid email expression"), "^valid email expression\n");
  EXPECT_EQ(checked_pattern(TextPattern::kEmail, EMAIL_REGEX, "valid email expression"), TextPattern::kEmail);
}

// The edge cases of redaction, texts and JSON values alike, in one table:
// each value goes through redact_json at depth 0, which hands texts to
// redact_text, so a text case shows redact_text's output as it stands.
TEST(DesktopRedaction, EdgeCases) {
  struct Case {
    Json value;
    Json expected;
  };
  const std::string long_ascii = repeat("x", 5000);
  const std::string long_chinese = repeat("中", 1400);  // 4200 bytes
  // an array of 25 numbers keeps 20; an object of 25 members keeps the 20
  // lowest keys, the sensitive "k03_token" counted with them
  Json array25 = Json::array();
  Json array20 = Json::array();
  Json object25 = Json::object();
  Json object20 = Json::object();
  for (int i = 0; i < 25; ++i) {
    const std::string key = i == 3 ? "k03_token" : test::numbered(i < 10 ? "k0" : "k", i);
    array25.push_back(i);
    object25[key] = i;
    if (i < 20) {
      array20.push_back(i);
      object20[key] = i == 3 ? Json("[已脱敏]") : Json(i);
    }
  }
  const std::string long_key = repeat("键", 90);
  const std::string cut_key = repeat("键", 80);
  const std::string long_secret = repeat("s", 70) + "_password_" + repeat("s", 10);
  const Case cases[] = {
      // e-mail; a Chinese character is a word character, so a one-dot
      // domain followed by one has no boundary where it ends
      {"mail bob.li+x@example.com now", "mail [邮箱已脱敏] now"},
      {"a@b.com中文", "a@b.com中文"},
      {"a@mail.bc.com中文", "[邮箱已脱敏].com中文"},
      // (?i)[A-Z] takes the Kelvin sign and the long s
      {"\xE2\x84\xAA@b.co", "[邮箱已脱敏]"},
      {"to\xE2\x84\xAA"
       "en=abc rest",
       "[敏感信息已脱敏] rest"},
      {"pa\xC5\xBF\xC5\xBFword: x1", "[敏感信息已脱敏]"},
      // mobile numbers keep their neighbours; a comma between two is taken
      // by the first match, so the second has no non-digit before it
      {"tel 13800138000 ok", "tel [手机号已脱敏] ok"},
      {"13800138000,13900139000", "[手机号已脱敏],13900139000"},
      {"+86 13800138000", "[手机号已脱敏]"},
      {"913800138000", "913800138000"},
      // user folders: the prefix stays, the name goes; a Windows name runs
      // to the next \ / : * ? " < > | (spaces included), a POSIX one to the
      // next / or white space
      {R"(at C:\Users\Zhang San\AppData\x.js)", R"(at C:\Users\[用户已脱敏]\AppData\x.js)"},
      {R"(d:\users\bob:1)", R"(d:\users\[用户已脱敏]:1)"},
      {"/home/alice/src/a.c and /HOME/bob x", "/home/[用户已脱敏]/src/a.c and /HOME/[用户已脱敏] x"},
      // inline secrets, U+3000 counting as white space
      {"password\xE3\x80\x80=\xE3\x80\x80hunter2 next", "[敏感信息已脱敏] next"},
      {"Authorization: Bearer abcdefghijklmnop", "[敏感信息已脱敏]"},
      {"api-key=1;access_key:2", "[敏感信息已脱敏];[敏感信息已脱敏]"},
      {"错误token=abc", "错误token=abc"},
      // bearer tokens and JWTs
      {"sent Bearer\xE3\x80\x80"
       "abcdefghijkl~+/",
       "sent Bearer [敏感信息已脱敏]"},
      {"bearer short", "bearer short"},
      {"中Bearer abcdefghijklmnop", "中Bearer abcdefghijklmnop"},
      {"id eyJabcdefgh.ijklmnop.qrstuvwx end", "id [疑似密钥已脱敏] end"},
      // URLs: query values masked, fragment dropped, an empty query loses "?"
      {"https://x.test/a?b=1&&c#frag end", "https://x.test/a?b=[已脱敏]&c=[已脱敏] end"},
      {"https://x.test/p?a=1&b&&c=3", "https://x.test/p?a=[已脱敏]&b=[已脱敏]&c=[已脱敏]"},
      {"see http://x.test/a? ok", "see http://x.test/a ok"},
      {"see http://x.test/a?&&#top", "see http://x.test/a"},
      {"plain https://x.test/a/b#f", "plain https://x.test/a/b#f"},
      {"'https://x.test/?q=%41&r'", "'https://x.test/?q=[已脱敏]&r=[已脱敏]'"},
      // an inline secret in a query is masked first, so its piece has no "="
      {"https://x.test/?token=abc&q=1", "https://x.test/?[敏感信息已脱敏]=[已脱敏]&q=[已脱敏]"},
      // the cut: 5000 ASCII bytes keep 4000, 3-byte characters 3999
      {long_ascii, long_ascii.substr(0, 4000)},
      {long_chinese, long_chinese.substr(0, 3999)},
      {"", ""},
      // four containers deep, the given value the first: omitted whatever it
      // is; one level higher it stays
      {Json::parse(R"({"a":[{"b":[5,null,"x"]}]})"),
       Json::parse(R"({"a":[{"b":["[已省略]","[已省略]","[已省略]"]}]})")},
      {Json::parse(R"({"a":[{"b":5}]})"), Json::parse(R"({"a":[{"b":5}]})")},
      {Json::parse(R"([[[[[]]]]])"), Json::parse(R"([[[["[已省略]"]]]])")},
      // texts are redacted inside; null, booleans and numbers stay
      {Json::parse(R"({"msg":"bob@example.com","n":null,"t":true,"f":1.5})"),
       Json::parse(R"({"f":1.5,"msg":"[邮箱已脱敏]","n":null,"t":true})")},
      {array25, array20},
      {object25, object20},
      // a sensitive key masks whatever it holds; the words need their
      // underscore or hyphen
      {Json::parse(R"({"Authorization":{"x":1},"X-Header-Name":[1],"user_Api_Key":null,"apikey":1,"accesskey":"a"})"),
       Json::parse(
           R"({"Authorization":"[已脱敏]","X-Header-Name":"[已脱敏]","accesskey":"a","apikey":1,"user_Api_Key":"[已脱敏]"})")},
      // a sensitive key stays whole; other keys are cut to 80 characters,
      // the later of two equal cuts winning
      {Json{{long_secret, 1}}, Json{{long_secret, "[已脱敏]"}}},
      {Json{{long_key, 1}}, Json{{cut_key, 1}}},
      {Json{{cut_key + "a", 1}, {cut_key + "b", 2}}, Json{{cut_key, 2}}},
  };
  for (const Case& c : cases) {
    const std::string shown = json::canonical(c.value).substr(0, 120);
    auto out = redact_json(c.value, 0);
    ASSERT_TRUE(out) << shown;
    EXPECT_EQ(json::canonical(*out), json::canonical(c.expected)) << shown;
  }
  // The depth counts from where the caller starts.
  EXPECT_EQ(redact_json(Json::array({1}), 3), Json::array({"[已省略]"}));
  EXPECT_EQ(redact_json(Json(1), 4), Json("[已省略]"));
}

TEST(DesktopRedaction, TextThatIsNotUtf8IsRepairedNotDropped) {
  EXPECT_EQ(redact_text("a\xFF"
                        "b bob@example.com"),
            "a\xEF\xBF\xBD"
            "b [邮箱已脱敏]");
}

TEST(DesktopRedaction, MasksShrinkBeforeTheCut) {
  // Each address is masked before the text is cut, so what stays is masks,
  // not the first 4000 bytes of the addresses.
  const std::string text = repeat("someone.with.a.long.name@example.com ", 300);
  auto out = redact_text(text);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, repeat("[邮箱已脱敏] ", 300).substr(0, 4000));
}

TEST(DesktopRedaction, AnAllowanceSpentGivesNothing) {
  const RedactionAllowance spent(std::chrono::nanoseconds(0));
  EXPECT_EQ(redact_text("bob@example.com", spent), std::nullopt);
  EXPECT_EQ(redact_json(Json{{"a", Json::array({"x"})}}, 0, spent), std::nullopt);
  // Values without text need no search, so nothing runs out.
  EXPECT_EQ(redact_json(Json(5), 0, spent), Json(5));
}

TEST(DesktopRedaction, CraftedTextsRedactWithinTheAllowance) {
  // Runs a backtracking search would rescan from every word start.
  const std::string texts[] = {repeat("a.", 500'000) + "@b", repeat("eyJ-", 250'000) + ".x", repeat("token ", 170'000),
                               repeat("https://a?", 100'000)};
  for (const std::string& text : texts) {
    auto out = redact_text(text, RedactionAllowance(std::chrono::seconds(5)));
    ASSERT_TRUE(out) << text.substr(0, 20);
    EXPECT_LE(out->size(), kMaxTextBytes);
  }
}

TEST(DesktopRedaction, SensitiveKeys) {
  struct Case {
    std::string key;
    bool sensitive;
  };
  const Case cases[] = {
      {"Authorization", true},
      {"X-Header-Name", true},
      {"user_Api_Key", true},
      {"COOKIE", true},
      {"refresh-token", true},
      {"my_secret_2", true},
      {"apikey", false},
      {"accesskey", false},
      {"name", false},
      {"", false},
      // only ASCII letters are lower-cased: the Kelvin sign is no "k"
      {"api_\xE2\x84\xAA"
       "ey",
       false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_sensitive_key(c.key), c.sensitive) << c.key;
}

TEST(DesktopRedaction, TruncateText) {
  EXPECT_EQ(truncate_text(repeat("a", 4000)), repeat("a", 4000));
  EXPECT_EQ(truncate_text(repeat("a", 4001)), repeat("a", 4000));
  // a 4-byte character across the limit goes whole
  EXPECT_EQ(truncate_text(repeat("a", 3998) + "\xF0\x9F\x98\x80"), repeat("a", 3998));
  EXPECT_EQ(truncate_text(repeat("a", 3996) + "\xF0\x9F\x98\x80" + "b"), repeat("a", 3996) + "\xF0\x9F\x98\x80");
}

TEST(DesktopRedaction, ThreadsShareThePatterns) {
  // First use from several threads at once: each gets the same answer.
  std::vector<std::string> outs(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < outs.size(); ++i) {
    threads.emplace_back([&outs, i] { outs[i] = redact_text("bob@example.com 13800138000").value_or("<none>"); });
  }
  for (std::thread& t : threads) t.join();
  for (const std::string& out : outs) EXPECT_EQ(out, "[邮箱已脱敏] [手机号已脱敏]");
}

}  // namespace
}  // namespace tovik::desktop

namespace tovik::desktop {
namespace {

// PCRE2 itself running the eight steps over each step's output: the masks
// put new neighbours beside the text that follows (a bracket, a Chinese
// character), and every later step must see them as PCRE2 would.
std::string pcre_redaction(std::string text) {
  const std::string_view expressions[] = {
      EMAIL_REGEX, PHONE_REGEX, WINDOWS_USER_PATH_REGEX, POSIX_USER_PATH_REGEX, INLINE_SECRET_REGEX, BEARER_REGEX,
      JWT_REGEX,   URL_REGEX};
  const std::string_view masks[] = {kEmailMask,        kPhoneMask,  kUserPathMask, kUserPathMask,
                                    kInlineSecretMask, kBearerMask, kJwtMask,      ""};
  for (size_t step = 0; step < 8; ++step) {
    std::string out;
    size_t copied = 0;
    for (const PatternMatch& m : test::pcre_matches(expressions[step], text)) {
      out.append(text, copied, m.begin - copied);
      const std::string_view match = std::string_view(text).substr(m.begin, m.end - m.begin);
      if (step == 7) {
        out += mask_url_query(match);
      } else {
        const std::string_view mask = masks[step];
        for (size_t i = 0; i < mask.size(); ++i) {
          if (mask.substr(i).starts_with("${") && i + 3 < mask.size()) {
            const auto& g = m.groups[static_cast<size_t>(mask[i + 2] - '1')];
            if (g.begin != PatternMatch::kUnset) out.append(text, g.begin, g.end - g.begin);
            i += 3;
          } else {
            out += mask[i];
          }
        }
      }
      copied = m.end;
    }
    out.append(text, copied);
    text.swap(out);
  }
  return std::string(utf8_prefix(text, kMaxTextBytes));
}

TEST(DesktopRedaction, AgreesWithPcreOnMixedTexts) {
  const std::string pieces[] = {
      "bob@example.com",
      "a.b@c.de",
      "13800138000",
      "+86 13912345678",
      ",",
      " ",
      "中",
      "文",
      R"(C:\Users\)",
      "/home/",
      "alice",
      "token",
      "=",
      ":",
      "Bearer ",
      "bearer\xE3\x80\x80",
      "abcdefghijklmnop",
      "eyJabcdefgh.ijklmnop.qrstuvwx",
      "https://x.test/p?",
      "a=1",
      "&",
      "#f",
      "?",
      "password",
      "\xE2\x84\xAA",
      "'",
      "\"",
      "[",
      "]",
      "x",
      "1",
      "_",
      "-",
      ".",
      "@",
  };
  std::mt19937 random(20261219);
  std::uniform_int_distribution<size_t> pick(0, std::size(pieces) - 1);
  std::uniform_int_distribution<size_t> length(1, 14);
  for (int i = 0; i < 3000; ++i) {
    std::string text;
    for (size_t n = length(random); n > 0; --n) text += pieces[pick(random)];
    auto out = redact_text(text);
    ASSERT_TRUE(out);
    ASSERT_EQ(*out, pcre_redaction(text)) << text;
  }
}

}  // namespace
}  // namespace tovik::desktop
