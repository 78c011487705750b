#include "agent/redaction.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdio>
#include <cstdlib>
#include <initializer_list>
#include <vector>

#include "base/text.h"

namespace tovik::agent {

struct RedactionBudget::Pcre {
  pcre2_match_context* context = nullptr;
  pcre2_match_data* data = nullptr;
};

RedactionBudget::RedactionBudget(const RedactionLimits& limits)
    : deadline_(std::chrono::steady_clock::now() + limits.time),
      // A window must hold the longest UTF-8 character, so every search
      // moves on by at least one.
      window_bytes_(std::max<size_t>(limits.window_bytes, 4)),
      pcre_(std::make_unique<Pcre>()) {
  pcre_->context = pcre2_match_context_create(nullptr);
  pcre_->data = pcre2_match_data_create(4, nullptr);  // the whole match and three groups
  if (!pcre_->context || !pcre_->data) std::abort();  // out of memory
  pcre2_set_match_limit(pcre_->context, limits.match_limit);
  pcre2_set_depth_limit(pcre_->context, limits.depth_limit);
}

RedactionBudget::~RedactionBudget() {
  pcre2_match_data_free(pcre_->data);
  pcre2_match_context_free(pcre_->context);
}

class RedactionPattern {
 public:
  RedactionPattern(std::string_view expression, std::string_view mask, const char* failure_text) {
    int error = 0;
    PCRE2_SIZE offset = 0;
    code_ = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                          PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &error, &offset, nullptr);
    if (!code_) {
      // Fixed texts: this is a defect of the program, not of its input.
      std::fprintf(stderr, "%s\n", failure_text);
      std::abort();
    }
    // Without JIT support the interpreter gives the same results, slower.
    pcre2_jit_compile(code_, PCRE2_JIT_COMPLETE | PCRE2_JIT_PARTIAL_HARD);
    parse_mask(mask);
  }
  ~RedactionPattern() { pcre2_code_free(code_); }
  RedactionPattern(const RedactionPattern&) = delete;
  RedactionPattern& operator=(const RedactionPattern&) = delete;

  // Appends `text` to `out` with every match replaced by the mask, left to
  // right, each search starting where the previous match ended. False when
  // the budget or a PCRE2 limit stopped the search; `out` is then partial.
  bool replace_all(std::string_view text, std::string& out, RedactionBudget& budget) const {
    size_t copied = 0;
    size_t from = 0;
    for (;;) {
      size_t start = 0;
      size_t end = 0;
      const Search found = next_match(text, from, budget, start, end);
      if (found == Search::kStopped) return false;
      if (found == Search::kNone) break;
      out.append(text.substr(copied, start - copied));
      append_mask(out, text, pcre2_get_ovector_pointer(budget.pcre_->data),
                  pcre2_get_ovector_count(budget.pcre_->data));
      copied = end;
      from = end;
      if (end == start) {  // an empty match: step over one character
        if (end == text.size()) break;
        from = end + 1;
        while (from < text.size() && (static_cast<unsigned char>(text[from]) & 0xC0) == 0x80) ++from;
      }
    }
    out.append(text.substr(copied));
    return true;
  }

  // Whether the pattern occurs anywhere in `text`. A search that cannot
  // finish counts as found: the caller then masks.
  bool found_in(std::string_view text, RedactionBudget& budget) const {
    size_t start = 0;
    size_t end = 0;
    return next_match(text, 0, budget, start, end) != Search::kNone;
  }

  // What a text becomes when its search cannot finish: the mask with every
  // group reference empty.
  std::string whole_mask() const {
    std::string out;
    for (const Segment& s : mask_) out += s.literal;
    return out;
  }

 private:
  enum class Search { kMatch, kNone, kStopped };

  // The leftmost match that starts at or after `from`, as if the whole text
  // were searched at once. The subject handed to PCRE2 always starts at the
  // text's start, so \b and ^ see the true characters before `from`; it ends
  // at a window's end, and hard partial matching reports the first attempt
  // that reached that end, whose outcome more text could change. Attempts
  // before it failed on what they saw and fail on the whole text too. That
  // one attempt is then settled alone (anchored) in windows twice as long
  // each time, and the search goes on after it. So no call does more than
  // one attempt over a long stretch of text, and the budget is looked at
  // between calls.
  Search next_match(std::string_view text, size_t from, RedactionBudget& budget, size_t& start, size_t& end) const {
    const size_t window = budget.window_bytes_;
    size_t pos = from;
    for (;;) {
      bool cut = false;
      int rc = attempt(text, pos, window, false, budget, cut);
      if (budget.spent()) return Search::kStopped;
      if (rc == PCRE2_ERROR_NOMATCH) {
        if (!cut) return Search::kNone;
        pos = window_end(text, pos, window);
        continue;
      }
      if (rc != PCRE2_ERROR_PARTIAL) return settled(rc, budget, start, end);

      const size_t candidate = pcre2_get_startchar(budget.pcre_->data);
      for (size_t longer = window * 2;; longer = longer > text.size() / 2 ? text.size() : longer * 2) {
        rc = attempt(text, candidate, longer, true, budget, cut);
        if (budget.spent()) return Search::kStopped;
        if (rc != PCRE2_ERROR_PARTIAL) break;
      }
      if (rc != PCRE2_ERROR_NOMATCH) return settled(rc, budget, start, end);
      pos = candidate + 1;  // a partial attempt consumed a character, so this stays in the text
      while (pos < text.size() && (static_cast<unsigned char>(text[pos]) & 0xC0) == 0x80) ++pos;
    }
  }

  // The end of the window of `window` bytes from `pos`, moved back to a
  // character boundary, or the text's end.
  static size_t window_end(std::string_view text, size_t pos, size_t window) {
    if (text.size() - pos <= window) return text.size();
    size_t limit = pos + window;
    while ((static_cast<unsigned char>(text[limit]) & 0xC0) == 0x80) --limit;
    return limit;
  }

  // One PCRE2 call over [0, window end) from `pos`; `cut` tells whether the
  // window ended before the text.
  int attempt(std::string_view text, size_t pos, size_t window, bool anchored, RedactionBudget& budget,
              bool& cut) const {
    const size_t limit = window_end(text, pos, window);
    cut = limit < text.size();
    const uint32_t options =
        PCRE2_NO_UTF_CHECK | (cut ? PCRE2_PARTIAL_HARD : 0u) | (anchored ? PCRE2_ANCHORED : 0u);
    return pcre2_match(code_, reinterpret_cast<PCRE2_SPTR>(text.data()), limit, pos, options, budget.pcre_->data,
                       budget.pcre_->context);
  }

  // A complete match, or a stop for every error: the match or depth limit,
  // the JIT stack, memory.
  static Search settled(int rc, RedactionBudget& budget, size_t& start, size_t& end) {
    if (rc < 0) return Search::kStopped;
    // rc 0: more groups than the match data holds; the whole match is set.
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(budget.pcre_->data);
    start = ovector[0];
    end = ovector[1];
    return Search::kMatch;
  }

  struct Segment {
    std::string literal;
    int group = -1;  // after the literal; -1 for none
  };

  // "${N}" stands for group N; every other character is literal.
  void parse_mask(std::string_view mask) {
    Segment current;
    for (size_t i = 0; i < mask.size(); ++i) {
      if (mask.substr(i, 2) == "${") {
        const size_t close = mask.find('}', i + 2);
        if (close != std::string_view::npos && close > i + 2) {
          const std::string_view digits = mask.substr(i + 2, close - i - 2);
          if (digits.find_first_not_of("0123456789") == std::string_view::npos && digits.size() < 4) {
            current.group = std::stoi(std::string(digits));
            mask_.push_back(std::move(current));
            current = Segment{};
            i = close;
            continue;
          }
        }
      }
      current.literal += mask[i];
    }
    mask_.push_back(std::move(current));
  }

  void append_mask(std::string& out, std::string_view text, const PCRE2_SIZE* ovector, uint32_t pairs) const {
    for (const Segment& s : mask_) {
      out += s.literal;
      if (s.group < 0 || static_cast<uint32_t>(s.group) >= pairs) continue;
      const PCRE2_SIZE begin = ovector[2 * static_cast<size_t>(s.group)];
      const PCRE2_SIZE finish = ovector[2 * static_cast<size_t>(s.group) + 1];
      if (begin == PCRE2_UNSET || finish < begin) continue;  // the group took no part
      out.append(text.substr(begin, finish - begin));
    }
  }

  pcre2_code* code_ = nullptr;
  std::vector<Segment> mask_;
};

namespace {

struct CompiledPatterns {
  RedactionPattern email{kEmailPattern, kEmailMask, "valid email expression"};
  RedactionPattern phone{kPhonePattern, kPhoneMask, "valid phone expression"};
  RedactionPattern user_path{kUserPathPattern, kUserPathMask, "valid user path expression"};
  RedactionPattern url{kUrlPattern, kUrlMask, "valid url expression"};
  RedactionPattern inline_secret{kInlineSecretPattern, kInlineSecretMask, "valid inline secret expression"};
  RedactionPattern bearer{kBearerPattern, kBearerMask, "valid bearer expression"};
  RedactionPattern jwt{kJwtPattern, kJwtMask, "valid JWT expression"};
  RedactionPattern sensitive_key{kSensitiveKeyPattern, "", "valid sensitive-key expression"};
};

// The first `max_chars` characters of a UTF-8 text.
std::string_view first_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

}  // namespace

const AgentRedactionPatterns& AGENT_REDACTION_PATTERNS() {
  // Never destroyed: session threads may still redact while the process ends.
  static const CompiledPatterns* compiled = new CompiledPatterns();
  static const AgentRedactionPatterns patterns{compiled->email,         compiled->phone,  compiled->user_path,
                                               compiled->url,           compiled->inline_secret,
                                               compiled->bearer,        compiled->jwt,    compiled->sensitive_key};
  return patterns;
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string redact_event_text(std::string_view text) {
  RedactionBudget budget;
  return redact_event_text(text, budget);
}

std::string redact_event_text(std::string_view text, RedactionBudget& budget) {
  const AgentRedactionPatterns& p = AGENT_REDACTION_PATTERNS();
  std::string current = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
  std::string next;
  for (const RedactionPattern* pattern : {&p.email, &p.phone, &p.user_path, &p.url, &p.inline_secret, &p.bearer, &p.jwt}) {
    next.clear();
    if (!pattern->replace_all(current, next, budget)) {
      // Nothing of the text survives; a mask holds nothing to mask further.
      current = pattern->whole_mask();
      break;
    }
    current.swap(next);
  }
  current.resize(utf8_prefix(current, kMaxRedactedTextBytes).size());
  return current;
}

json::Json redact_event_value(const json::Json& value, std::string_view key) {
  RedactionBudget budget;
  return redact_event_value(value, key, budget);
}

json::Json redact_event_value(const json::Json& value, std::string_view key, RedactionBudget& budget) {
  if (!key.empty() && AGENT_REDACTION_PATTERNS().sensitive_key.found_in(key, budget)) {
    return std::string(kSensitiveValueMask);
  }
  if (value.is_string()) return redact_event_text(value.get_ref<const std::string&>(), budget);
  if (value.is_array()) {
    json::Json out = json::Json::array();
    const auto& items = value.get_ref<const json::Json::array_t&>();
    for (size_t i = 0; i < items.size() && i < kMaxRedactedArrayItems; ++i) {
      out.push_back(redact_event_value(items[i], "", budget));
    }
    return out;
  }
  if (value.is_object()) return collect_redacted_members(value.get_ref<const json::Json::object_t&>(), budget);
  return value;
}

json::Json collect_redacted_members(const json::Json::object_t& members, RedactionBudget& budget) {
  json::Json out = json::Json::object();
  size_t taken = 0;
  for (const auto& [name, value] : members) {  // ascending byte order of the names
    if (taken++ == kMaxRedactedMembers) break;
    // A later full name replaces an earlier one that cuts to the same name.
    out[std::string(first_chars(name, kMaxMemberNameChars))] = redact_event_value(value, name, budget);
  }
  return out;
}

}  // namespace tovik::agent
