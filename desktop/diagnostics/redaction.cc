/*
 * Masks personal data and secrets in event texts and JSON values, and bounds their size.
 * redact_json walks a value recursively, hands the strings it keeps to redact_text, and masks
 * whole the members whose keys is_sensitive_key accepts. redact_text repairs the encoding, runs
 * the shared step list over the text and cuts the result. One allowance passes down the whole
 * walk, and running out of it anywhere gives an empty result instead of a partly masked one.
 */
#include "desktop/diagnostics/redaction.h"

#include "base/text.h"

namespace tovik::desktop {

std::span<const RedactionRule> DESKTOP_REDACTION_STEPS() {
  // Never destroyed: a recording may still run while the process ends.
  static const auto* steps = new std::array<RedactionRule, 8>{{
      {checked_pattern(TextPattern::kEmail, EMAIL_REGEX, "valid email expression"), std::string(kEmailMask)},
      {checked_pattern(TextPattern::kPhone, PHONE_REGEX, "valid phone expression"), std::string(kPhoneMask)},
      {checked_pattern(TextPattern::kWindowsUserPath, WINDOWS_USER_PATH_REGEX, "valid Windows user-path expression"),
       std::string(kUserPathMask)},
      {checked_pattern(TextPattern::kPosixUserPath, POSIX_USER_PATH_REGEX, "valid POSIX user-path expression"),
       std::string(kUserPathMask)},
      {checked_pattern(TextPattern::kInlineSecret, INLINE_SECRET_REGEX, "valid inline-secret expression"),
       std::string(kInlineSecretMask)},
      {checked_pattern(TextPattern::kBearer, BEARER_REGEX, "valid bearer expression"), std::string(kBearerMask)},
      {checked_pattern(TextPattern::kJwt, JWT_REGEX, "valid JWT expression"), std::string(kJwtMask)},
      {checked_pattern(TextPattern::kUrl, URL_REGEX, "valid URL expression"), "", mask_url_query},
  }};
  return *steps;
}

std::string mask_url_query(std::string_view url) {
  const size_t question = url.find('?');
  if (question == url.npos) return std::string(url);
  std::string_view query = url.substr(question + 1);
  query = query.substr(0, query.find('#'));
  std::string out(url.substr(0, question));
  bool first = true;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == query.npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    out += first ? '?' : '&';
    first = false;
    out.append(piece.substr(0, piece.find('=')));
    out.append(kQueryValueMask);
  }
  return out;
}

std::optional<std::string> redact_text(std::string_view text, const RedactionAllowance& allowance) {
  const std::string repaired = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  auto redacted = redact_with(repaired, DESKTOP_REDACTION_STEPS(), allowance);
  if (!redacted) return std::nullopt;
  // Cutting comes after masking, so a secret lying across the 4000-byte limit is still matched
  // whole.
  redacted->resize(utf8_prefix(*redacted, kMaxTextBytes).size());
  return redacted;
}

std::optional<json::Json> redact_json(const json::Json& value, size_t depth, const RedactionAllowance& allowance) {
  // Tested before the type, so at depth 4 even a number or null becomes the mask.
  if (depth >= kMaxJsonDepth) return json::Json(std::string(kOmittedMask));
  if (value.is_string()) {
    auto text = redact_text(value.get_ref<const std::string&>(), allowance);
    if (!text) return std::nullopt;
    return json::Json(std::move(*text));
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    const auto& items = value.get_ref<const json::Json::array_t&>();
    for (size_t i = 0; i < items.size() && i < kMaxJsonItems; ++i) {
      auto item = redact_json(items[i], depth + 1, allowance);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
  if (value.is_object()) {
    json::Json out = json::Json::object();
    size_t taken = 0;
    for (const auto& [key, member] : value.get_ref<const json::Json::object_t&>()) {  // ascending byte order
      if (taken++ == kMaxJsonItems) break;
      // The whole key is tested before any cut, so a key word past the 80th character still
      // counts.
      if (is_sensitive_key(key)) {
        out[key] = std::string(kSensitiveValueMask);
        continue;
      }
      auto redacted = redact_json(member, depth + 1, allowance);
      if (!redacted) return std::nullopt;
      // A key that cuts to one already there replaces its value.
      out[std::string(utf8_first_chars(key, kMaxKeyChars))] = std::move(*redacted);
    }
    return out;
  }
  return value;
}

// A key word matches anywhere inside the key, so maxTokens counts as sensitive through token.
bool is_sensitive_key(std::string_view key) {
  const std::string lowered = ascii_lower(key);
  for (std::string_view word : kSensitiveKeyWords) {
    if (lowered.find(word) != std::string::npos) return true;
  }
  return false;
}

std::string truncate_text(std::string_view text) { return std::string(utf8_prefix(text, kMaxTextBytes)); }

}  // namespace tovik::desktop
