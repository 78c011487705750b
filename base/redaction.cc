/*
 * Masks text by running rules in sequence, each on the previous rule's output, so reordering them
 * can change the result. The deadline is fixed when the allowance is built and checked between
 * searches, never inside one. Calls that share an allowance share its total time.
 */
#include "base/redaction.h"

#include <cstdio>
#include <cstdlib>

#include "base/regex_classes.h"

namespace tovik {
namespace {

// "${N}" for N below 10; anything else stays literal.
void append_mask(std::string& out, std::string_view mask, std::string_view text, const PatternMatch& match) {
  for (size_t i = 0; i < mask.size(); ++i) {
    if (mask.substr(i, 2) == "${" && i + 3 < mask.size() && mask[i + 2] >= '0' && mask[i + 2] <= '9' &&
        mask[i + 3] == '}') {
      const int group = mask[i + 2] - '0';
      if (group == 0) {
        out.append(text.substr(match.begin, match.end - match.begin));
      } else if (static_cast<size_t>(group) <= match.groups.size()) {
        // Groups are numbered from 1 but stored from 0. A number beyond the list, like a group
        // that took no part, adds nothing, yet its marker is still removed.
        const PatternMatch::Span& span = match.groups[static_cast<size_t>(group) - 1];
        if (span.begin != PatternMatch::kUnset) out.append(text.substr(span.begin, span.end - span.begin));
      }
      // With the loop's own increment this passes all four characters of the marker.
      i += 3;
      continue;
    }
    out += mask[i];
  }
}

}  // namespace

RedactionAllowance::RedactionAllowance(std::chrono::steady_clock::duration time) {
  RegexClasses::get();
  deadline_ = std::chrono::steady_clock::now() + time;
}

std::optional<std::string> redact_with(std::string_view text, std::span<const RedactionRule> rules,
                                       const RedactionAllowance& allowance) {
  std::string current(text);
  std::string next;
  for (const RedactionRule& rule : rules) {
    if (allowance.spent()) return std::nullopt;
    next.clear();
    // End of the input already handled. If a digit pattern meets "id=42;", the match is 3 to 5:
    // "id=" is copied, the mask added, copied becomes 5, and ";" follows after the loop.
    size_t copied = 0;
    // No pattern matches the empty text, so every search moves on.
    while (auto match = find_pattern(rule.pattern, current, copied)) {
      next.append(current, copied, match->begin - copied);
      if (rule.replace) {
        next += rule.replace(std::string_view(current).substr(match->begin, match->end - match->begin));
      } else {
        append_mask(next, rule.mask, current, *match);
      }
      copied = match->end;
      // Checked after each match too, as one rule with many matches could otherwise run far past
      // the deadline.
      if (allowance.spent()) return std::nullopt;
    }
    next.append(current, copied);
    // Swapping lets both buffers keep their capacity for the next rule.
    current.swap(next);
  }
  return current;
}

TextPattern checked_pattern(TextPattern pattern, std::string_view expression, const char* failure_text) {
  if (pattern_expression(pattern) != expression) {
    std::fprintf(stderr, "%s\n", failure_text);
    std::abort();
  }
  return pattern;
}

// An optional holding false still tests as true in a plain condition, so callers must look at the
// value inside.
std::optional<bool> pattern_found(TextPattern pattern, std::string_view text, const RedactionAllowance& allowance) {
  if (allowance.spent()) return std::nullopt;
  return find_pattern(pattern, text).has_value();
}

}  // namespace tovik
