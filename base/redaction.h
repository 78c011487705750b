// Masking of texts with a list of patterns, each replacing every match
// with its mask: the engine under the agent's and the desktop's redaction
// of diagnostics, each with its own list of rules and masks.
//
// Every search is linear in the text (base/text_patterns.h), so the work of
// one redaction grows with the text's length only. A time allowance still
// bounds it against a machine too slow or too busy: a redaction that runs
// out of it gives nothing, and the caller drops what it was redacting
// rather than keep a text that was not fully masked.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/text_patterns.h"

namespace tovik {

// How long one redaction (of one event with all its texts, say) may take.
// The time starts once the character classes are read (on the first
// allowance of the process): that one-time work is no redaction's own.
class RedactionAllowance {
 public:
  explicit RedactionAllowance(std::chrono::steady_clock::duration time = std::chrono::milliseconds(250));
  bool spent() const { return std::chrono::steady_clock::now() >= deadline_; }

 private:
  std::chrono::steady_clock::time_point deadline_;
};

// One step: every match of `pattern` becomes `mask`, in which "${N}" stands
// for the text of group N (empty when the group took no part) and every
// other character is literal; or, when `replace` is set, what it makes of
// the whole match.
struct RedactionRule {
  TextPattern pattern;
  std::string mask;
  std::function<std::string(std::string_view match)> replace = nullptr;
};

// The rules in order, each over the output of the one before; each
// replaces every non-overlapping match from left to right, each search
// starting where the previous match ended. `text` must be valid UTF-8.
// None when the allowance ran out.
std::optional<std::string> redact_with(std::string_view text, std::span<const RedactionRule> rules,
                                       const RedactionAllowance& allowance);

// `pattern` when its scanner's expression is `expression`; otherwise the
// program ends with `failure_text` on standard error: a rule list whose fixed
// text differs from its scanner's is a defect of the program, not of its
// input.
TextPattern checked_pattern(TextPattern pattern, std::string_view expression, const char* failure_text);

// Whether the pattern occurs anywhere in `text`; none when the allowance
// ran out before the search.
std::optional<bool> pattern_found(TextPattern pattern, std::string_view text, const RedactionAllowance& allowance);

}  // namespace tovik
