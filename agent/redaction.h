// Redaction of tool diagnostic events before the agent queues them: e-mail
// addresses, mainland mobile numbers, user folders, URLs, inline secrets,
// bearer tokens and JWTs in every text, and the whole value of every member
// whose name names a secret. The desktop has its own list; they are not
// shared, the engine under them is (base/redaction.h).
//
// The patterns have PCRE2's meaning (UTF, Unicode properties, $ only at the
// very end) and are searched in time linear in the text. A redaction still
// has a time allowance: one that runs out of it gives nothing, and the
// caller drops the event, as the size bound drops one.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/basics.h"
#include "base/redaction.h"
#include "base/text.h"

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

// The agent's patterns, built once on first use and shared read-only by
// every thread: the seven text steps in order with their masks, and the
// pattern that tests member names.
struct AgentRedactionPatterns {
  std::span<const RedactionRule> text_steps;
  TextPattern sensitive_key;
};
const AgentRedactionPatterns& AGENT_REDACTION_PATTERNS();

// The seven text steps in order, each over the output of the one before,
// then a cut to at most 16384 bytes at a character boundary. Text that is
// not valid UTF-8 is repaired first. None when the allowance ran out.
std::optional<std::string> redact_event_text(std::string_view text,
                                             const RedactionAllowance& allowance = RedactionAllowance());

// A value under the member name it stands under (empty for the event itself
// and for array items): a sensitive name masks the whole value; texts are
// redacted; arrays keep their first 50 items; objects go through
// collect_redacted_members; null, booleans and numbers stay. None when the
// allowance ran out anywhere in it.
std::optional<json::Json> redact_event_value(const json::Json& value, std::string_view key,
                                             const RedactionAllowance& allowance = RedactionAllowance());

// The first 80 members in key order, each value redacted under its full
// name and stored under the name cut to 80 characters; where two cut names
// are equal, the member whose full name sorts later wins.
std::optional<json::Json> collect_redacted_members(const json::Json::object_t& members,
                                                   const RedactionAllowance& allowance);

}  // namespace tovik::agent
