// Redaction of tool diagnostic events before the agent queues them: e-mail
// addresses, mainland mobile numbers, user folders, URLs, inline secrets,
// bearer tokens and JWTs in every text, and the whole value of every member
// whose name names a secret. The desktop has its own list; they are not
// shared.
//
// The patterns are matched by PCRE2 in UTF mode with Unicode properties, so
// \b, \s and (?i) are Unicode-aware, and $ matches only at the very end.
//
// Bounded work: a backtracking engine spends quadratic time on some crafted
// texts (a run such as "eyJ-eyJ-eyJ-..." is rescanned from every word start),
// and PCRE2's own match limit does not see it, since it counts per start
// position. Each search therefore runs in a window that grows only while a
// match may still reach past its end (PCRE2's hard partial matching tells),
// and one redaction has a time allowance. A text whose redaction runs out of
// time, or hits PCRE2's match or depth limit, becomes the whole mask of the
// pattern that ran out: it loses its content but never leaks it.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/json/basics.h"

namespace tovik::agent {

// The eight expressions, exact texts, and the masks of the first seven.
inline constexpr std::string_view kEmailPattern = R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)";
inline constexpr std::string_view kPhonePattern = R"((^|[^0-9])(?:\+?86[- ]?)?1[3-9][0-9]{9}([^0-9]|$))";
inline constexpr std::string_view kUserPathPattern = R"((?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+|(/home/)[^/\s]+)";
inline constexpr std::string_view kUrlPattern = R"(https?://[^\s\"']+)";
inline constexpr std::string_view kInlineSecretPattern =
    R"((?i)\b(?:authorization|cookie|token|secret|password|passwd|api[_-]?key|access[_-]?key|refresh[_-]?token|signature)\b\s*[:=]\s*(?:bearer\s+)?[^\s,;&\]\}\"']+)";
inline constexpr std::string_view kBearerPattern = R"((?i)\bbearer\s+[A-Za-z0-9._~+/-]{12,})";
inline constexpr std::string_view kJwtPattern = R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)";
inline constexpr std::string_view kSensitiveKeyPattern =
    R"((?i)(authorization|cookie|token|secret|password|passwd|api[_-]?key|access[_-]?key|refresh[_-]?token|signature))";

inline constexpr std::string_view kEmailMask = "[邮箱已脱敏]";
inline constexpr std::string_view kPhoneMask = "${1}[手机号已脱敏]${2}";
inline constexpr std::string_view kUserPathMask = "[用户路径已脱敏]";
inline constexpr std::string_view kUrlMask = "[网址参数已脱敏]";
inline constexpr std::string_view kInlineSecretMask = "[敏感信息已脱敏]";
inline constexpr std::string_view kBearerMask = "Bearer [敏感信息已脱敏]";
inline constexpr std::string_view kJwtMask = "[疑似密钥已脱敏]";
// The value of a member whose name matches the sensitive-key pattern.
inline constexpr std::string_view kSensitiveValueMask = "[已脱敏]";

inline constexpr size_t kMaxRedactedTextBytes = 16384;
inline constexpr size_t kMaxRedactedArrayItems = 50;
inline constexpr size_t kMaxRedactedMembers = 80;
inline constexpr size_t kMaxMemberNameChars = 80;

class RedactionPattern;

// The compiled patterns, built once on first use and shared read-only by
// every thread.
struct AgentRedactionPatterns {
  const RedactionPattern& email;
  const RedactionPattern& phone;
  const RedactionPattern& user_path;
  const RedactionPattern& url;
  const RedactionPattern& inline_secret;
  const RedactionPattern& bearer;
  const RedactionPattern& jwt;
  const RedactionPattern& sensitive_key;
};
const AgentRedactionPatterns& AGENT_REDACTION_PATTERNS();

// How much work one redaction may do. The defaults are the product's;
// tests shrink them to reach the fallback on purpose.
struct RedactionLimits {
  // For one event with all its texts, or for one text redacted alone. A
  // realistic 1 MiB text needs a few milliseconds.
  std::chrono::steady_clock::duration time = std::chrono::milliseconds(250);
  uint32_t match_limit = 1'000'000;  // PCRE2's, per start position
  uint32_t depth_limit = 10'000;     // PCRE2's backtracking depth
  size_t window_bytes = 4096;        // the first window of each search
};

// The allowance of one redaction and its PCRE2 match state; one per
// redaction call, used by one thread.
class RedactionBudget {
 public:
  explicit RedactionBudget(const RedactionLimits& limits = {});
  ~RedactionBudget();
  RedactionBudget(const RedactionBudget&) = delete;
  RedactionBudget& operator=(const RedactionBudget&) = delete;

  bool spent() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  friend class RedactionPattern;
  struct Pcre;
  std::chrono::steady_clock::time_point deadline_;
  size_t window_bytes_;
  std::unique_ptr<Pcre> pcre_;
};

// The seven text patterns in order, each over the output of the one
// before, then a cut to at most 16384 bytes at a character boundary. Text
// that is not valid UTF-8 is repaired first.
std::string redact_event_text(std::string_view text);
std::string redact_event_text(std::string_view text, RedactionBudget& budget);

// A value under the member name it stands under (empty for the event itself
// and for array items): a sensitive name masks the whole value; texts are
// redacted; arrays keep their first 50 items; objects go through
// collect_redacted_members; null, booleans and numbers stay.
json::Json redact_event_value(const json::Json& value, std::string_view key);
json::Json redact_event_value(const json::Json& value, std::string_view key, RedactionBudget& budget);

// The first 80 members in key order, each value redacted under its full
// name and stored under the name cut to 80 characters; where two cut names
// are equal, the member whose full name sorts later wins.
json::Json collect_redacted_members(const json::Json::object_t& members, RedactionBudget& budget);

// The longest prefix of at most `max_bytes` that ends on a character
// boundary of the UTF-8 text.
std::string_view utf8_prefix(std::string_view text, size_t max_bytes);

}  // namespace tovik::agent
