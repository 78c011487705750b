/*
 * Masks private data in a diagnostic event and limits its size. redact_event_value walks the JSON
 * tree: strings go through redact_event_text, objects through collect_redacted_members, which
 * calls back for each member with its name. A nullopt from a pattern search at any depth passes
 * straight up, so a caller gets a complete result or none, never a partly redacted event.
 */
#include "agent/redaction.h"

#include <array>

#include "base/text.h"

namespace tovik::agent {

const AgentRedactionPatterns& AGENT_REDACTION_PATTERNS() {
  // Never destroyed: session threads may still redact while the process ends.
  static const auto* steps = new std::array<RedactionRule, 7>{{
      {checked_pattern(TextPattern::kEmail, kEmailPattern, "valid email expression"), std::string(kEmailMask)},
      {checked_pattern(TextPattern::kPhone, kPhonePattern, "valid phone expression"), std::string(kPhoneMask)},
      {checked_pattern(TextPattern::kUserPath, kUserPathPattern, "valid user path expression"),
       std::string(kUserPathMask)},
      {checked_pattern(TextPattern::kUrl, kUrlPattern, "valid url expression"), std::string(kUrlMask)},
      {checked_pattern(TextPattern::kInlineSecret, kInlineSecretPattern, "valid inline secret expression"),
       std::string(kInlineSecretMask)},
      {checked_pattern(TextPattern::kBearer, kBearerPattern, "valid bearer expression"), std::string(kBearerMask)},
      {checked_pattern(TextPattern::kJwt, kJwtPattern, "valid JWT expression"), std::string(kJwtMask)},
  }};
  // Built on the first call, and C++ makes other threads wait until that is done. The rules in
  // `steps` are set up first because this object is made from them.
  static const AgentRedactionPatterns patterns{
      *steps, checked_pattern(TextPattern::kSensitiveKey, kSensitiveKeyPattern, "valid sensitive-key expression")};
  return patterns;
}

std::optional<std::string> redact_event_text(std::string_view text, const RedactionAllowance& allowance) {
  // Repair comes before the search, so the patterns are given valid UTF-8.
  const std::string repaired = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  auto redacted = redact_with(repaired, AGENT_REDACTION_PATTERNS().text_steps, allowance);
  if (!redacted) return std::nullopt;
  // Cut only after masking: cutting first could split an address at the limit and leave a half
  // that no pattern matches.
  redacted->resize(utf8_prefix(*redacted, kMaxRedactedTextBytes).size());
  return redacted;
}

std::optional<json::Json> redact_event_value(const json::Json& value, std::string_view key,
                                             const RedactionAllowance& allowance) {
  // The top value and array items come with an empty key and skip the name check.
  if (!key.empty()) {
    // A name is searched whole; one that is not UTF-8 is searched repaired.
    const std::string name = is_valid_utf8(key) ? std::string(key) : lossy_utf8(key);
    const std::optional<bool> sensitive = pattern_found(AGENT_REDACTION_PATTERNS().sensitive_key, name, allowance);
    if (!sensitive) return std::nullopt;
    // Replaces the whole value whatever its type, so an object under a sensitive name is not
    // descended into.
    if (*sensitive) return json::Json(std::string(kSensitiveValueMask));
  }
  if (value.is_string()) {
    auto text = redact_event_text(value.get_ref<const std::string&>(), allowance);
    if (!text) return std::nullopt;
    return json::Json(std::move(*text));
  }
  if (value.is_array()) {
    json::Json out = json::Json::array();
    const auto& items = value.get_ref<const json::Json::array_t&>();
    // Items past the limit are dropped without a marker. An array's own name was already checked
    // above, so its items need none.
    for (size_t i = 0; i < items.size() && i < kMaxRedactedArrayItems; ++i) {
      auto item = redact_event_value(items[i], "", allowance);
      if (!item) return std::nullopt;
      out.push_back(std::move(*item));
    }
    return out;
  }
  if (value.is_object()) return collect_redacted_members(value.get_ref<const json::Json::object_t&>(), allowance);
  // Numbers, booleans and null pass through unchanged.
  return value;
}

std::optional<json::Json> collect_redacted_members(const json::Json::object_t& members,
                                                   const RedactionAllowance& allowance) {
  json::Json out = json::Json::object();
  size_t taken = 0;
  for (const auto& [name, value] : members) {  // ascending byte order of the names
    // Counts members read, not names written. With a limit of 2, the first two see 0 and 1 and the
    // third sees 2 and stops, even if the first two were cut to one name.
    if (taken++ == kMaxRedactedMembers) break;
    // Gets the full name: a telling part beyond the cut below must still count as sensitive.
    auto redacted = redact_event_value(value, name, allowance);
    if (!redacted) return std::nullopt;
    // A later full name replaces an earlier one that cuts to the same name.
    out[std::string(utf8_first_chars(name, kMaxMemberNameChars))] = std::move(*redacted);
  }
  return out;
}

}  // namespace tovik::agent
