#include <gtest/gtest.h>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "agent/redaction.h"
#include "base/json/writer.h"

namespace tovik::agent {
namespace {

using json::Json;

TEST(RedactionPatterns, TextsAreTranscribedExactlyAndCompile) {
  // The byte lengths are the check on the escaping of the raw strings.
  EXPECT_EQ(kEmailPattern.size(), 45u);
  EXPECT_EQ(kPhonePattern.size(), 49u);
  EXPECT_EQ(kUserPathPattern.size(), 52u);
  EXPECT_EQ(kUrlPattern.size(), 18u);
  EXPECT_EQ(kInlineSecretPattern.size(), 156u);
  EXPECT_EQ(kBearerPattern.size(), 37u);
  EXPECT_EQ(kJwtPattern.size(), 62u);
  EXPECT_EQ(kSensitiveKeyPattern.size(), 110u);
  // A text that is not the scanner's aborts the program; the same object
  // every time.
  EXPECT_EQ(&AGENT_REDACTION_PATTERNS(), &AGENT_REDACTION_PATTERNS());
  EXPECT_EQ(AGENT_REDACTION_PATTERNS().text_steps.size(), 7u);
}

TEST(RedactEventText, Table) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      // e-mail
      {"联系 alice.smith+tag@example.co.uk 获取", "联系 [邮箱已脱敏] 获取"},
      {"ALICE@EXAMPLE.COM", "[邮箱已脱敏]"},
      // Chinese letters are word characters: no boundary before 谢, so a
      // one-dot domain cannot end there; with two dots the match ends
      // before the last one.
      {"mail: bob@example.com谢谢", "mail: bob@example.com谢谢"},
      {"mail: bob@mail.example.com谢谢", "mail: [邮箱已脱敏].com谢谢"},
      {"邮箱bob@example.com", "邮箱bob@example.com"},
      // mobile numbers keep their neighbours
      {"tel 13800138000 ok", "tel [手机号已脱敏] ok"},
      {"abc13800138000xyz", "abc[手机号已脱敏]xyz"},
      {"13800138000", "[手机号已脱敏]"},
      {"号码：13912345678", "号码：[手机号已脱敏]"},
      // the country prefix goes with the number
      {"call +86 13800138000.", "call [手机号已脱敏]."},
      {"86-13800138000", "[手机号已脱敏]"},
      {"8613800138000", "[手机号已脱敏]"},
      // a digit touching the number leaves it alone
      {"913800138000", "913800138000"},
      {"id 1380013800012", "id 1380013800012"},
      {"12800138000", "12800138000"},
      // the comma after the first number is taken by its match, so the
      // second has no non-digit before it
      {"13800138000,13900139000", "[手机号已脱敏],13900139000"},
      {"13800138000, 13900139000", "[手机号已脱敏], [手机号已脱敏]"},
      // user folders: the drive and Users part goes too; the name runs to
      // the next separator, spaces included
      {R"(C:\Users\Alice Smith\AppData\x.log)", R"([用户路径已脱敏]\AppData\x.log)"},
      {R"(open c:\users\bob\file)", R"(open [用户路径已脱敏]\file)"},
      {R"(D:\Data\bob\file)", R"(D:\Data\bob\file)"},
      {"/home/alice/.config/app", "[用户路径已脱敏]/.config/app"},
      {"at /HOME/bob now", "at [用户路径已脱敏] now"},
      // whole URLs, to the first white space or quote
      {"see https://example.com/a?token=abc&x=1 now", "see [网址参数已脱敏] now"},
      {R"(open "http://a.b/c" ok)", R"(open "[网址参数已脱敏]" ok)"},
      {"https://x.com/?u=bob@example.com", "[网址参数已脱敏]"},
      {"ftp://example.com/x", "ftp://example.com/x"},
      // inline secrets: key word, separator and value
      {"password=hunter2; next", "[敏感信息已脱敏]; next"},
      {"api_key = 12345, x", "[敏感信息已脱敏], x"},
      {"Refresh-Token:abc}", "[敏感信息已脱敏]}"},
      {"cookie: sid=1&b=2", "[敏感信息已脱敏]&b=2"},
      {"Authorization: Bearer abcdefghijklmnop", "[敏感信息已脱敏]"},
      {"密码password=abc", "密码password=abc"},
      {"passwords=abc", "passwords=abc"},
      // bearer tokens
      {"header Bearer abcdefghijkl123 done", "header Bearer [敏感信息已脱敏] done"},
      {"bearer abcdefghijklm", "Bearer [敏感信息已脱敏]"},
      {"bearer abc", "bearer abc"},
      {"令牌bearer abcdefghijklmnop", "令牌bearer abcdefghijklmnop"},
      // JWTs
      {"jwt eyJhbGciOiJI.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4 end", "jwt [疑似密钥已脱敏] end"},
      {"eyJabc.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4", "eyJabc.eyJzdWIiOiIx.SflKxwRJSMeKKF2QT4"},
      // nothing to mask
      {"", ""},
      {"普通的错误信息 without data", "普通的错误信息 without data"},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(redact_event_text(cases[i].text), cases[i].expected) << cases[i].text;
  }
}

TEST(RedactEventText, CanaryHoldingEveryKind) {
  const std::string canary =
      "用户 Zhang.Wei@corp.example.cn 手机13800138000，备用 +86-13912345678；"
      R"(日志 C:\Users\张伟\AppData\Local\tool.log 与 /home/zhangwei/.cache/x；)"
      "回调 https://api.example.com/cb?code=123&state=abc 失败 "
      "token=s3cr3t-v4lue, Authorization: Bearer abcdefghijklmnopqrstuvwxyz "
      "header bearer ZYXWVUTSRQPONMLK "
      "jwt eyJhbGciOiJIUzI1.eyJzdWIiOiIxMjM0.SflKxwRJSMeKKF2QT4fw 结束";
  EXPECT_EQ(redact_event_text(canary),
            "用户 [邮箱已脱敏] 手机[手机号已脱敏]，备用 [手机号已脱敏]；"
            R"(日志 [用户路径已脱敏]\AppData\Local\tool.log 与 [用户路径已脱敏]/.cache/x；)"
            "回调 [网址参数已脱敏] 失败 "
            "[敏感信息已脱敏], [敏感信息已脱敏] "
            "header Bearer [敏感信息已脱敏] "
            "jwt [疑似密钥已脱敏] 结束");
}

TEST(RedactEventText, CutsAtACharacterBoundary) {
  const std::string ascii(20000, 'a');
  EXPECT_EQ(redact_event_text(ascii), ascii.substr(0, 16384));

  // "ab" and then three-byte characters: the one over byte 16384 starts at
  // byte 16382 and is cut off whole.
  std::string wide = "ab";
  while (wide.size() < 20000) wide += "中";
  const std::string cut = *redact_event_text(wide);
  EXPECT_EQ(cut.size(), 16382u);
  EXPECT_EQ(cut, wide.substr(0, 16382));

  const std::string exact(16384, 'b');
  EXPECT_EQ(redact_event_text(exact), exact);
  EXPECT_EQ(utf8_prefix("a中", 3), "a");
  EXPECT_EQ(utf8_prefix("a中", 4), "a中");
}

TEST(RedactEventText, InvalidUtf8IsRepairedFirst) {
  EXPECT_EQ(redact_event_text("bad \xff mail a@b.example"), "bad \xEF\xBF\xBD mail [邮箱已脱敏]");
}

TEST(RedactEventValue, SensitiveNamesMaskWholeValues) {
  const Json event = Json::parse(R"({
    "Authorization": "Basic abc",
    "AUTHORIZATION_HINT": {"nested": true},
    "refresh_token": {"a": 1},
    "accessToken": [1, 2, 3],
    "X-Api-Key": 5,
    "csrf_token_value": null,
    "header": "plain",
    "nested": {"password": "p", "list": [{"secret": "s", "note": "a@b.example"}]},
    "count": 3, "flag": false, "nothing": null
  })");
  EXPECT_EQ(redact_event_value(event, ""), Json::parse(R"({
    "Authorization": "[已脱敏]",
    "AUTHORIZATION_HINT": "[已脱敏]",
    "refresh_token": "[已脱敏]",
    "accessToken": "[已脱敏]",
    "X-Api-Key": "[已脱敏]",
    "csrf_token_value": "[已脱敏]",
    "header": "plain",
    "nested": {"password": "[已脱敏]", "list": [{"secret": "[已脱敏]", "note": "[邮箱已脱敏]"}]},
    "count": 3, "flag": false, "nothing": null
  })"));
  // A top-level value stands under the empty name and is not masked by it.
  EXPECT_EQ(redact_event_value(Json("tel 13800138000"), ""), Json("tel [手机号已脱敏]"));
  EXPECT_EQ(redact_event_value(Json(1.5), ""), Json(1.5));
  EXPECT_EQ(redact_event_value(Json("x"), "Password"), Json("[已脱敏]"));
}

TEST(RedactEventValue, ArrayAndMemberLimits) {
  for (size_t n : {50u, 51u, 60u}) {
    SCOPED_TRACE(n);
    Json items = Json::array();
    for (size_t i = 0; i < n; ++i) items.push_back(i);
    const Json out = *redact_event_value(items, "");
    ASSERT_EQ(out.size(), 50u);
    EXPECT_EQ(out.front(), 0);
    EXPECT_EQ(out.back(), 49);
  }
  for (size_t n : {80u, 81u, 100u}) {
    SCOPED_TRACE(n);
    Json object = Json::object();
    // Inserted in reverse, so only the key order decides which stay.
    for (size_t i = n; i-- > 0;) {
      char key[24];  // room for any size_t, or GCC at -Os warns of a truncation
      std::snprintf(key, sizeof key, "k%03zu", i);
      object[key] = i;
    }
    const Json out = *redact_event_value(object, "");
    ASSERT_EQ(out.size(), 80u);
    EXPECT_TRUE(out.contains("k000"));
    EXPECT_TRUE(out.contains("k079"));
    EXPECT_FALSE(out.contains("k080"));
  }
}

TEST(RedactEventValue, LongNamesAreCutButJudgedWhole) {
  const std::string a80(80, 'a');
  Json object = Json::object();
  object[a80 + "_token"] = "hidden";  // cut to a80, masked by its full name
  object[a80 + "b"] = "plain";
  object[std::string(100, 'c')] = "kept";
  std::string cjk100;
  for (int i = 0; i < 100; ++i) cjk100 += "键";
  object[cjk100] = 1;
  const Json out = *redact_event_value(object, "");

  std::string cjk80;
  for (int i = 0; i < 80; ++i) cjk80 += "键";
  // a80 + "_token" sorts before a80 + "b" ('_' < 'b'), so "b"'s pair wins
  // the cut name.
  EXPECT_EQ(out, (Json{{a80, "plain"}, {std::string(80, 'c'), "kept"}, {cjk80, 1}}));

  Json only_secret = Json::object();
  only_secret[a80 + "_token"] = "hidden";
  EXPECT_EQ(redact_event_value(only_secret, ""), (Json{{a80, "[已脱敏]"}}));
}

// Masks the whole text, as if one search ran over it at once, with PCRE2's
// own global substitution.
std::string reference_redaction(std::string text) {
  const std::pair<std::string_view, std::string_view> steps[] = {{kEmailPattern, kEmailMask},
                                                                 {kPhonePattern, kPhoneMask},
                                                                 {kUserPathPattern, kUserPathMask},
                                                                 {kUrlPattern, kUrlMask},
                                                                 {kInlineSecretPattern, kInlineSecretMask},
                                                                 {kBearerPattern, kBearerMask},
                                                                 {kJwtPattern, kJwtMask}};
  for (const auto& [pattern, mask] : steps) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                                     PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    std::string out(text.size() * 8 + 256, '\0');
    PCRE2_SIZE out_size = out.size();
    const int rc = pcre2_substitute(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                                    PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_UNSET_EMPTY, nullptr, nullptr,
                                    reinterpret_cast<PCRE2_SPTR>(mask.data()), mask.size(),
                                    reinterpret_cast<PCRE2_UCHAR*>(out.data()), &out_size);
    pcre2_code_free(code);
    EXPECT_GE(rc, 0);
    out.resize(out_size);
    text = out;
  }
  return text;
}

TEST(RedactEventText, AgreesWithPcresOwnSubstitution) {
  // Random texts of pieces that start, continue and break matches.
  const std::vector<std::string> pieces = {
      "a",        "Z",      "0",           "1",      "13800138000", "86",          "+",        "-",
      " ",        ".",      ",",           "@",      "b.example",   "中",          "é",        "eyJ",
      "abcdefgh", "/home/", "C:\\Users\\", "\\",     "/",           "https://",    "http",     "\"",
      "'",        "token",  "=",           ":",      "bearer ",     "Bearer ",     "password", "_",
      "&",        "}",      "\n",          "\u3000", "\xC5\xBF",    "\xE2\x84\xAA"};
  std::mt19937 random(12345);
  for (int round = 0; round < 3000; ++round) {
    std::string text;
    const int count = std::uniform_int_distribution<int>(0, 40)(random);
    for (int i = 0; i < count; ++i) text += pieces[std::uniform_int_distribution<size_t>(0, pieces.size() - 1)(random)];
    ASSERT_EQ(redact_event_text(text), reference_redaction(text)) << "text: " << text;
  }
}

TEST(RedactEventText, AnAllowanceThatRunsOutGivesNothing) {
  const RedactionAllowance spent(std::chrono::seconds(0));
  EXPECT_EQ(redact_event_text("plain words, 13800138000", spent), std::nullopt);
  // Nothing half masked: not the text, not a member, not the whole value.
  EXPECT_EQ(redact_event_value(Json{{"note", "x"}}, "", spent), std::nullopt);
  EXPECT_EQ(redact_event_value(Json::array({"x"}), "", spent), std::nullopt);
  EXPECT_EQ(redact_event_value(Json(5), "key", spent), std::nullopt);
  // A value that needs no search needs no allowance.
  EXPECT_EQ(redact_event_value(Json(5), "", spent), Json(5));
}

TEST(RedactEventText, TextsThatABacktrackingSearchRescansAreRedactedWhole) {
  // Runs of e-mail or JWT characters with a word start at every few bytes:
  // each start position rescans the run, quadratic for a backtracking
  // engine. One pass each here: every such text of
  // 1 MiB comes out as its own redaction, not as a mask. The allowance is
  // far above what they need (the benchmark measures that), so a busy
  // machine cannot make this fail.
  const auto repeat = [](std::string_view piece) {
    std::string out;
    while (out.size() < (1u << 20)) out += piece;
    return out;
  };
  const std::string head = "联系 alice@example.com 13800138000 ";
  struct Case {
    std::string text;
    std::string redacted_head;
  };
  const Case cases[] = {
      {head + repeat("eyJ-") + ".x", "联系 [邮箱已脱敏] [手机号已脱敏]"},
      {head + repeat("a.a."), "联系 [邮箱已脱敏] [手机号已脱敏]"},
      {head + repeat("%41%42") + "@x", "联系 [邮箱已脱敏] [手机号已脱敏]"},
      {head + repeat("a@"), "联系 [邮箱已脱敏] [手机号已脱敏]"},
      {head + repeat("token ") + ":", "联系 [邮箱已脱敏] [手机号已脱敏]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text.substr(head.size(), 8));
    const RedactionAllowance generous(std::chrono::minutes(1));
    const std::optional<std::string> out = redact_event_text(c.text, generous);
    ASSERT_TRUE(out);
    const std::string expected = c.redacted_head + " " + c.text.substr(head.size());
    EXPECT_EQ(*out, utf8_prefix(expected, kMaxRedactedTextBytes));
  }
}

}  // namespace
}  // namespace tovik::agent
