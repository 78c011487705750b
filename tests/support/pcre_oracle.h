// PCRE2 itself, as the reference the one-pass scanners of base/text_patterns.h
// must agree with: the same expression, every match a left-to-right search
// finds, each search starting where the previous match ended.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/text_patterns.h"

namespace tovik::test {

// The matches of the expression in `text` (valid UTF-8), compiled with
// UTF, UCP and DOLLAR_ENDONLY; groups 1 and 2 as PatternMatch holds them.
std::vector<PatternMatch> pcre_matches(std::string_view expression, std::string_view text);

// The same found with find_pattern.
std::vector<PatternMatch> scanner_matches(TextPattern pattern, std::string_view text);

// One line per match, "begin-end (g1) (g2)", for readable differences.
std::string describe_matches(const std::vector<PatternMatch>& matches);

}  // namespace tovik::test
