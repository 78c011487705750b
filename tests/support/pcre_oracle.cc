/*
 * Finds a pattern's matches in two ways, with PCRE2 and with find_pattern, and prints either list
 * in one text form so that they can be compared. Both searches run left to right and resume where
 * the match before ended. Compiled expressions are shared by the whole process behind a mutex,
 * while match data is made for each call.
 */
#include "tests/support/pcre_oracle.h"

// Must come before pcre2.h, which uses it to map the unsuffixed names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>

namespace tovik::test {
namespace {

// Compiled once per expression: the corpus tests run many texts.
pcre2_code* compiled(std::string_view expression) {
  static std::mutex mutex;
  // The map is never destroyed, so the pointers handed out stay valid until the process ends.
  // std::less<> allows a lookup by string_view without building a string.
  static auto* cache = new std::map<std::string, pcre2_code*, std::less<>>();
  std::lock_guard lock(mutex);
  auto it = cache->find(expression);
  if (it != cache->end()) return it->second;
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
  if (!code) std::abort();
  // The result can be ignored, because pcre2_match falls back to its interpreter when there is no
  // JIT code.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  cache->emplace(std::string(expression), code);
  return code;
}

}  // namespace

std::vector<PatternMatch> pcre_matches(std::string_view expression, std::string_view text) {
  pcre2_code* code = compiled(expression);
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(code, nullptr), pcre2_match_data_free);
  std::vector<PatternMatch> out;
  for (size_t from = 0; from <= text.size();) {
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), from, 0, data.get(), nullptr);
    if (rc <= 0) break;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const uint32_t pairs = pcre2_get_ovector_count(data.get());
    PatternMatch m;
    m.begin = ovector[0];
    m.end = ovector[1];
    // `rc` is one more than the highest group that was set, so with rc 2 only group 1 is read. A
    // lower group that took no part reads PCRE2_UNSET and keeps the default in `m`.
    for (uint32_t g = 1; g <= 2 && g < pairs && g < static_cast<uint32_t>(rc); ++g) {
      if (ovector[2 * g] != PCRE2_UNSET) m.groups[g - 1] = {ovector[2 * g], ovector[2 * g + 1]};
    }
    out.push_back(m);
    if (m.end == m.begin) std::abort();  // none of the patterns matches empty text
    from = m.end;
  }
  return out;
}

std::vector<PatternMatch> scanner_matches(TextPattern pattern, std::string_view text) {
  std::vector<PatternMatch> out;
  for (size_t from = 0; auto m = find_pattern(pattern, text, from);) {
    out.push_back(*m);
    if (m->end == m->begin) break;  // would never move on; the comparison shows it
    from = m->end;
  }
  return out;
}

// A match at 3-8 with group 1 at 4-6 and group 2 unset prints as "3-8 (4-6) (-)".
std::string describe_matches(const std::vector<PatternMatch>& matches) {
  std::string out;
  for (const PatternMatch& m : matches) {
    out += std::to_string(m.begin) + "-" + std::to_string(m.end);
    for (const PatternMatch::Span& g : m.groups) {
      out +=
          g.begin == PatternMatch::kUnset ? " (-)" : " (" + std::to_string(g.begin) + "-" + std::to_string(g.end) + ")";
    }
    out += "\n";
  }
  return out;
}

}  // namespace tovik::test
