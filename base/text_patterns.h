// The expressions the diagnostics redaction looks for, found in one pass.
//
// Each pattern is a fixed Perl-style expression (its text below) with
// PCRE2's meaning under UTF, UCP and DOLLAR_ENDONLY: \b, \s and (?i) are
// Unicode-aware, [A-Z] under (?i) also takes the letters that fold to one
// (U+017F, U+212A), ^ and $ anchor at the ends of the whole text, and a
// search finds the leftmost match with leftmost-first alternatives and
// greedy repetition. A backtracking engine is quadratic on some of them (a
// run such as "a.a.a..." or "eyJ-eyJ-..." rescanned from every word
// start); these scanners find the same matches, groups included, in time
// linear in the text, since the leftmost match of each can be settled in
// one pass. Which characters are word characters, white space and letters
// under (?i) is read from PCRE2 itself, once. Tests check every scanner
// against PCRE2 on a large generated corpus.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tovik {

enum class TextPattern {
  kEmail,            // (?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b
  kPhone,            // (^|[^0-9])(?:\+?86[- ]?)?1[3-9][0-9]{9}([^0-9]|$)
  kUserPath,         // (?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+|(/home/)[^/\s]+
  kWindowsUserPath,  // (?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+
  kPosixUserPath,    // (?i)(/home/)[^/\s]+
  kUrl,              // https?://[^\s\"']+
  kInlineSecret,     // (?i)\b(?:authorization|...|signature)\b\s*[:=]\s*(?:bearer\s+)?[^\s,;&\]\}\"']+
  kBearer,           // (?i)\bbearer\s+[A-Za-z0-9._~+/-]{12,}
  kJwt,              // \beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b
  kSensitiveKey,     // (?i)(authorization|...|signature)
};

// The pattern's exact expression text.
std::string_view pattern_expression(TextPattern pattern);

struct PatternMatch {
  static constexpr size_t kUnset = static_cast<size_t>(-1);
  struct Span {
    size_t begin = kUnset;  // kUnset: the group took no part
    size_t end = kUnset;
  };
  size_t begin = 0;
  size_t end = 0;
  std::array<Span, 2> groups;  // capturing groups 1 and 2
};

// The leftmost match that begins at or after `from` (a character boundary),
// as a search of the whole text from `from` finds it: \b and ^ look at the
// characters before `from`. `text` must be valid UTF-8.
std::optional<PatternMatch> find_pattern(TextPattern pattern, std::string_view text, size_t from = 0);

}  // namespace tovik
