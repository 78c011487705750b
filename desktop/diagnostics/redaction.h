// Redaction of the desktop's own diagnostic events before they are queued:
// e-mail addresses, mainland mobile numbers, user folders, inline secrets,
// bearer tokens, JWTs and URL query values in every text, the whole value
// of every member whose key names a secret, and bounds on size and depth.
// The agent masks its events with a list of its own; the engine under both
// lists is shared (base/redaction.h): every pattern has PCRE2's meaning
// (UTF, Unicode properties, $ only at the very end) and is searched in one
// pass, in time linear in the text.
//
// One redaction (an event with all its texts) has a time allowance: one that
// runs out of it gives nothing, and the caller drops the event, so a crafted
// text can never hold the thread that records it.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/json/basics.h"
#include "base/redaction.h"

namespace tovik::desktop {

// The eight expressions, exact texts, in the order of the masking steps
// but the last (URL_REGEX is step 8, after JWT_REGEX).
inline constexpr std::string_view EMAIL_REGEX = R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)";
inline constexpr std::string_view PHONE_REGEX = R"((^|[^0-9])(?:\+?86[- ]?)?1[3-9][0-9]{9}([^0-9]|$))";
inline constexpr std::string_view WINDOWS_USER_PATH_REGEX = R"((?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+)";
inline constexpr std::string_view POSIX_USER_PATH_REGEX = R"((?i)(/home/)[^/\s]+)";
inline constexpr std::string_view INLINE_SECRET_REGEX =
    R"((?i)\b(?:authorization|cookie|token|secret|password|passwd|api[_-]?key|access[_-]?key|refresh[_-]?token|signature)\b\s*[:=]\s*(?:bearer\s+)?[^\s,;&\]\}\"']+)";
inline constexpr std::string_view BEARER_REGEX = R"((?i)\bbearer\s+[A-Za-z0-9._~+/-]{12,})";
inline constexpr std::string_view JWT_REGEX = R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)";
inline constexpr std::string_view URL_REGEX = R"(https?://[^\s\"']+)";

inline constexpr std::string_view kEmailMask = "[邮箱已脱敏]";
inline constexpr std::string_view kPhoneMask = "${1}[手机号已脱敏]${2}";
inline constexpr std::string_view kUserPathMask = "${1}[用户已脱敏]";
inline constexpr std::string_view kInlineSecretMask = "[敏感信息已脱敏]";
inline constexpr std::string_view kBearerMask = "Bearer [敏感信息已脱敏]";
inline constexpr std::string_view kJwtMask = "[疑似密钥已脱敏]";
// A query parameter becomes its key followed by this.
inline constexpr std::string_view kQueryValueMask = "=[已脱敏]";
inline constexpr std::string_view kSensitiveValueMask = "[已脱敏]";
inline constexpr std::string_view kOmittedMask = "[已省略]";

inline constexpr size_t kMaxTextBytes = 4000;
inline constexpr size_t kMaxJsonDepth = 4;   // a value at this depth or deeper is omitted
inline constexpr size_t kMaxJsonItems = 20;  // per array or object
inline constexpr size_t kMaxKeyChars = 80;

// In the order they are tried.
inline constexpr std::array<std::string_view, 14> kSensitiveKeyWords = {
    "authorization", "cookie",     "token",      "secret",        "password",      "passwd",    "api_key",
    "api-key",       "access_key", "access-key", "refresh_token", "refresh-token", "signature", "header",
};

// The eight masking steps in order, built once on first use (every thread
// arriving together waits for the one build) and shared read-only.
std::span<const RedactionRule> DESKTOP_REDACTION_STEPS();

// The URL rule of step 8 for one matched URL: every query parameter becomes
// its key and "=[已脱敏]", the fragment is dropped, and a query with no
// parameter left loses its "?".
std::string mask_url_query(std::string_view url);

// The eight steps in order, each over the output of the one before, then
// truncate_text. Text that is not valid UTF-8 is repaired first. None when
// the allowance ran out.
std::optional<std::string> redact_text(std::string_view text,
                                       const RedactionAllowance& allowance = RedactionAllowance());

// A value at `depth` (the caller's value is depth 0): at depth 4 or more
// "[已省略]"; texts through redact_text; arrays keep their first 20
// elements and objects their first 20 members by key, a sensitive key's
// value masked whole and other keys cut to 80 characters; null, booleans
// and numbers stay. None when the allowance ran out anywhere in it.
std::optional<json::Json> redact_json(const json::Json& value, size_t depth,
                                      const RedactionAllowance& allowance = RedactionAllowance());

// Whether the key, its ASCII letters lower-cased, holds any of the key words.
bool is_sensitive_key(std::string_view key);

// At most 4000 bytes, cut at a character boundary.
std::string truncate_text(std::string_view text);

}  // namespace tovik::desktop
