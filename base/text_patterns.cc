#include "base/text_patterns.h"

#include <array>
#include <initializer_list>

#include "base/regex_classes.h"

namespace tovik {
namespace {

constexpr size_t kNone = PatternMatch::kUnset;

// Valid UTF-8 is read one character at a time.
struct Char {
  char32_t c;
  size_t size;
};

Char char_at(std::string_view t, size_t i) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(t[i + k])); };
  const char32_t lead = b(0);
  if (lead < 0x80) return {lead, 1};
  if (lead < 0xe0) return {((lead & 0x1f) << 6) | (b(1) & 0x3f), 2};
  if (lead < 0xf0) return {((lead & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f), 3};
  return {((lead & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f), 4};
}

size_t char_start_before(std::string_view t, size_t end) {
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(t[i]) & 0xc0) == 0x80) --i;
  return i;
}

bool is_digit(char32_t c) { return c >= '0' && c <= '9'; }
bool is_one_of(char32_t c, std::string_view set) { return c < 0x80 && set.find(static_cast<char>(c)) != set.npos; }
bool literal_at(std::string_view t, size_t i, std::string_view word) { return t.substr(i).starts_with(word); }

// One alternative of the key words of secrets: `head`, then, where
// `joined`, an optional "_" or "-", then `tail`.
struct KeyWord {
  std::string_view head;
  bool joined;
  std::string_view tail;
};
constexpr KeyWord kKeyWords[] = {
    {"authorization", false, ""}, {"cookie", false, ""},    {"token", false, ""}, {"secret", false, ""},
    {"password", false, ""},      {"passwd", false, ""},    {"api", true, "key"}, {"access", true, "key"},
    {"refresh", true, "token"},   {"signature", false, ""},
};

// The classes one search uses, and which bytes may begin a key word or
// "bearer" (the first letter in either case, or the lead byte of a
// character that folds to it).
class Scan {
 public:
  explicit Scan(std::string_view text) : t(text), k(RegexClasses::get()) {
    static const auto* key_words = new std::array<bool, 256>(first_bytes(RegexClasses::get(), "acpsrt"));
    static const auto* key_words_second = new std::array<bool, 256>(second_bytes(RegexClasses::get(), "uoeapci"));
    static const auto* bearer = new std::array<bool, 256>(first_bytes(RegexClasses::get(), "b"));
    static const auto* bearer_second = new std::array<bool, 256>(second_bytes(RegexClasses::get(), "e"));
    key_word_start = key_words;
    key_word_second = key_words_second;
    bearer_start = bearer;
    bearer_second_byte = bearer_second;
  }

  const std::string_view t;
  const RegexClasses& k;
  const std::array<bool, 256>* key_word_start;
  const std::array<bool, 256>* key_word_second;  // the byte after an ASCII first letter
  const std::array<bool, 256>* bearer_start;
  const std::array<bool, 256>* bearer_second_byte;

  // \b at `i`: a word character on one side only, the text's ends counting
  // as non-word.
  bool boundary(size_t i) const {
    const bool before = i > 0 && k.word(char_before(i));
    const bool after = i < t.size() && k.word(char_at(t, i).c);
    return before != after;
  }

  char32_t char_before(size_t end) const {
    const unsigned char last = static_cast<unsigned char>(t[end - 1]);
    if (last < 0x80) return last;
    return char_at(t, char_start_before(t, end)).c;
  }

  // The end of the longest run of characters in the class from `i`, and
  // how many characters it holds.
  template <class Class>
  size_t run_end(size_t i, Class in_class, size_t* count = nullptr) const {
    size_t n = 0;
    while (i < t.size()) {
      const unsigned char byte = static_cast<unsigned char>(t[i]);
      if (byte < 0x80) {
        if (!in_class(static_cast<char32_t>(byte))) break;
        ++i;
      } else {
        const Char ch = char_at(t, i);
        if (!in_class(ch.c)) break;
        i += ch.size;
      }
      ++n;
    }
    if (count) *count = n;
    return i;
  }

  // `word` (ASCII) at `i`, its letters under (?i); its end or kNone.
  size_t literal_ci(size_t i, std::string_view word) const {
    for (char w : word) {
      if (i >= t.size()) return kNone;
      const Char ch = char_at(t, i);
      const bool letter = w >= 'a' && w <= 'z';
      if (letter ? k.folded_letter(ch.c) != w : ch.c != static_cast<unsigned char>(w)) return kNone;
      i += ch.size;
    }
    return i;
  }

  // The key word's end at `s`, greedy over the optional joiner, or kNone.
  size_t key_word_at(size_t s, const KeyWord& word) const {
    const size_t head = literal_ci(s, word.head);
    if (head == kNone || !word.joined) return head;
    if (head < t.size() && (t[head] == '_' || t[head] == '-')) {
      if (size_t end = literal_ci(head + 1, word.tail); end != kNone) return end;
    }
    return literal_ci(head, word.tail);
  }

  bool letter(char32_t c) const { return k.folded_letter(c) != 0; }

 private:
  // What may follow an ASCII first letter: the second letter in either
  // case, or any byte beyond ASCII.
  static std::array<bool, 256> second_bytes(const RegexClasses& k, std::string_view letters) {
    std::array<bool, 256> seconds = first_bytes(k, letters);
    for (size_t byte = 0x80; byte < 256; ++byte) seconds[byte] = true;
    return seconds;
  }

  static std::array<bool, 256> first_bytes(const RegexClasses& k, std::string_view letters) {
    std::array<bool, 256> starts{};
    for (char first : letters) {
      starts[static_cast<unsigned char>(first)] = true;
      starts[static_cast<unsigned char>(first - 'a' + 'A')] = true;
      for (const auto& [other, folded] : k.other_letters()) {
        if (folded != first) continue;
        const unsigned lead = other < 0x800     ? 0xc0 | (other >> 6)
                              : other < 0x10000 ? 0xe0 | (other >> 12)
                                                : 0xf0 | (other >> 18);
        starts[lead] = true;
      }
    }
    return starts;
  }
};

PatternMatch whole(size_t begin, size_t end) {
  PatternMatch m;
  m.begin = begin;
  m.end = end;
  return m;
}

// --- e-mail: \b[L]+@[D]+\.[A]{2,}\b under (?i) ---

// After "@" at q-1: [D]+ gives up characters from its end until a "." is
// followed by two or more letters that end at a boundary, so the rightmost
// such "." wins. The letters after a "." run at most to the next ".".
size_t email_domain_end(const Scan& x, size_t q) {
  const auto domain = [&](char32_t c) { return x.letter(c) || is_digit(c) || c == '.' || c == '-'; };
  const size_t e = x.run_end(q, domain);
  for (size_t d = e; d-- > q + 1;) {
    if (x.t[d] != '.') continue;
    size_t letters = 0;
    const size_t end = x.run_end(
        d + 1, [&](char32_t c) { return x.letter(c); }, &letters);
    if (letters >= 2 && !(end < x.t.size() && x.k.word(char_at(x.t, end).c))) return end;
  }
  return kNone;
}

std::optional<PatternMatch> find_email(const Scan& x, size_t from) {
  const auto local = [&](char32_t c) { return x.letter(c) || is_digit(c) || is_one_of(c, "._%+-"); };
  // Every start in one run of local characters shares the run's end, which
  // must be "@", and so the same domain: the run is settled once.
  for (size_t i = from; i < x.t.size();) {
    const size_t b = x.run_end(i, local);
    if (b == i) {
      i += char_at(x.t, i).size;
      continue;
    }
    if (b < x.t.size() && x.t[b] == '@') {
      const size_t end = email_domain_end(x, b + 1);
      if (end != kNone) {
        for (size_t s = i; s < b; s += char_at(x.t, s).size) {
          if (x.boundary(s)) return whole(s, end);
        }
      }
    }
    i = b;
  }
  return std::nullopt;
}

// --- phone: (^|[^0-9])(?:\+?86[- ]?)?1[3-9][0-9]{9}([^0-9]|$) ---

// The number and its right neighbour from `q`: the match's end, with group 2.
size_t phone_core(std::string_view t, size_t q, PatternMatch::Span& after) {
  if (q + 11 > t.size() || t[q] != '1' || t[q + 1] < '3' || t[q + 1] > '9') return kNone;
  for (size_t k = q + 2; k < q + 11; ++k) {
    if (!is_digit(static_cast<unsigned char>(t[k]))) return kNone;
  }
  const size_t p = q + 11;
  if (p < t.size()) {
    const Char ch = char_at(t, p);
    if (is_digit(ch.c)) return kNone;
    after = {p, p + ch.size};
    return p + ch.size;
  }
  after = {p, p};
  return p;
}

// What follows group 1 at `p`, in the order the engine tries it.
size_t phone_rest(std::string_view t, size_t p, PatternMatch::Span& after) {
  for (std::string_view prefix : {std::string_view("+86"), std::string_view("86")}) {
    if (!literal_at(t, p, prefix)) continue;
    const size_t q = p + prefix.size();
    if (q < t.size() && (t[q] == '-' || t[q] == ' ')) {
      if (size_t end = phone_core(t, q + 1, after); end != kNone) return end;
    }
    if (size_t end = phone_core(t, q, after); end != kNone) return end;
  }
  return phone_core(t, p, after);
}

std::optional<PatternMatch> find_phone(const Scan& x, size_t from) {
  const std::string_view t = x.t;
  // What follows group 1 begins with "+", "8" or "1"; group 1 is the
  // character before it, or nothing at the text's start (tried first).
  for (size_t p = t.find_first_of("+81", from); p != t.npos; p = t.find_first_of("+81", p + 1)) {
    PatternMatch m;
    if (p == 0) {
      if (size_t end = phone_rest(t, 0, m.groups[1]); end != kNone) {
        m.begin = 0;
        m.end = end;
        m.groups[0] = {0, 0};
        return m;
      }
      continue;
    }
    const size_t s = char_start_before(t, p);
    if (s < from || is_digit(static_cast<unsigned char>(t[s]))) continue;
    if (size_t end = phone_rest(t, p, m.groups[1]); end != kNone) {
      m.begin = s;
      m.end = end;
      m.groups[0] = {s, p};
      return m;
    }
  }
  return std::nullopt;
}

// --- user folders ---

// ([A-Z]:\\Users\\)[^\\/:*?"<>|]+ under (?i), the drive letter just before
// the ":" at `colon`.
std::optional<PatternMatch> windows_user_path_at(const Scan& x, size_t from, size_t colon) {
  if (colon == 0) return std::nullopt;
  const size_t s = char_start_before(x.t, colon);
  if (s < from || !x.letter(char_at(x.t, s).c)) return std::nullopt;
  const size_t prefix = x.literal_ci(colon, ":\\users\\");
  if (prefix == kNone) return std::nullopt;
  const size_t end = x.run_end(prefix, [](char32_t c) { return !is_one_of(c, "\\/:*?\"<>|"); });
  if (end == prefix) return std::nullopt;
  PatternMatch m = whole(s, end);
  m.groups[0] = {s, prefix};
  return m;
}

// (/home/)[^/\s]+ under (?i) at `s`.
std::optional<PatternMatch> posix_user_path_at(const Scan& x, size_t s) {
  const size_t prefix = x.literal_ci(s, "/home/");
  if (prefix == kNone) return std::nullopt;
  const size_t end = x.run_end(prefix, [&](char32_t c) { return c != '/' && !x.k.space(c); });
  if (end == prefix) return std::nullopt;
  PatternMatch m = whole(s, end);
  m.groups[0] = {s, prefix};
  return m;
}

// One pass over the places where either alternative can match: "/" begins
// the second; the first begins with the letter before a ":", so the two
// are met in the order of their starts. `windows` and `posix` choose the
// alternatives; the second is group 2 when both are searched.
std::optional<PatternMatch> find_user_path(const Scan& x, size_t from, bool windows, bool posix) {
  const std::string_view t = x.t;
  const char* anchors = windows && posix ? "/:" : windows ? ":" : "/";
  for (size_t i = t.find_first_of(anchors, from); i != t.npos; i = t.find_first_of(anchors, i + 1)) {
    if (t[i] == ':') {
      if (auto m = windows_user_path_at(x, from, i)) return m;
    } else if (auto m = posix_user_path_at(x, i)) {
      if (windows) {
        m->groups[1] = m->groups[0];
        m->groups[0] = {};
      }
      return m;
    }
  }
  return std::nullopt;
}

// --- URL: https?://[^\s"']+ ---

std::optional<PatternMatch> find_url(const Scan& x, size_t from) {
  const std::string_view t = x.t;
  for (size_t s = t.find("http", from); s != t.npos; s = t.find("http", s + 1)) {
    size_t p = s + 4;
    if (p < t.size() && t[p] == 's') ++p;
    if (!literal_at(t, p, "://")) continue;
    const size_t end = x.run_end(p + 3, [&](char32_t c) { return !x.k.space(c) && c != '"' && c != '\''; });
    if (end > p + 3) return whole(s, end);
  }
  return std::nullopt;
}

// --- key words ---

// The first match at a position whose byte may begin it.
// A quick look at the first two bytes first.
template <class At>
std::optional<PatternMatch> first_from(const Scan& x, size_t from, const std::array<bool, 256>& starts,
                                       const std::array<bool, 256>& seconds, At at) {
  const std::string_view t = x.t;
  for (size_t s = from; s < t.size(); ++s) {
    const unsigned char byte = static_cast<unsigned char>(t[s]);
    if (!starts[byte]) continue;
    if (byte < 0x80 && (s + 1 == t.size() || !seconds[static_cast<unsigned char>(t[s + 1])])) continue;
    if (auto m = at(s)) return m;
  }
  return std::nullopt;
}

// \b(?:key words)\b\s*[:=]\s*(?:bearer\s+)?[^\s,;&\]\}"']+ under (?i) at `s`.
std::optional<PatternMatch> inline_secret_at(const Scan& x, size_t s) {
  const char first = x.k.folded_letter(char_at(x.t, s).c);
  if (first == 0 || !x.boundary(s)) return std::nullopt;
  const auto space = [&](char32_t c) { return x.k.space(c); };
  const auto value = [&](char32_t c) { return !x.k.space(c) && !is_one_of(c, ",;&]}\"'"); };
  for (const KeyWord& word : kKeyWords) {
    if (word.head[0] != first) continue;
    const size_t k = x.key_word_at(s, word);
    if (k == kNone || !x.boundary(k)) continue;
    const size_t w1 = x.run_end(k, space);
    if (w1 >= x.t.size() || (x.t[w1] != ':' && x.t[w1] != '=')) continue;
    const size_t w2 = x.run_end(w1 + 1, space);
    if (const size_t b = x.literal_ci(w2, "bearer"); b != kNone) {
      const size_t b2 = x.run_end(b, space);
      if (b2 > b) {
        if (const size_t v = x.run_end(b2, value); v > b2) return whole(s, v);
      }
    }
    if (const size_t v = x.run_end(w2, value); v > w2) return whole(s, v);
  }
  return std::nullopt;
}

// Any of the key words anywhere, without boundaries.
std::optional<PatternMatch> sensitive_key_at(const Scan& x, size_t s) {
  const char first = x.k.folded_letter(char_at(x.t, s).c);
  for (const KeyWord& word : kKeyWords) {
    if (word.head[0] != first) continue;
    if (const size_t k = x.key_word_at(s, word); k != kNone) {
      PatternMatch m = whole(s, k);
      m.groups[0] = {s, k};
      return m;
    }
  }
  return std::nullopt;
}

// \bbearer\s+[A-Za-z0-9._~+/-]{12,} under (?i) at `s`.
std::optional<PatternMatch> bearer_at(const Scan& x, size_t s) {
  if (!x.boundary(s)) return std::nullopt;
  const size_t b = x.literal_ci(s, "bearer");
  if (b == kNone) return std::nullopt;
  const size_t w = x.run_end(b, [&](char32_t c) { return x.k.space(c); });
  if (w == b) return std::nullopt;
  size_t count = 0;
  const size_t end = x.run_end(
      w, [&](char32_t c) { return x.letter(c) || is_digit(c) || is_one_of(c, "._~+/-"); }, &count);
  if (count < 12) return std::nullopt;
  return whole(s, end);
}

// --- JWT: \beyJ[C]{8,}\.[C]{8,}\.[C]{8,}\b, C = [A-Za-z0-9_-] ---

bool jwt_char(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '_' || c == '-';
}

std::optional<PatternMatch> find_jwt(const Scan& x, size_t from) {
  const std::string_view t = x.t;
  // Every start in one run of C shares the run's end, so the first segment
  // of the leftmost start is the longest, and the two segments after it
  // are the same for all: the run is settled once.
  for (size_t s0 = t.find("eyJ", from); s0 != t.npos; s0 = t.find("eyJ", s0 + 1)) {
    if (!x.boundary(s0)) continue;
    const size_t b = x.run_end(s0, jwt_char);
    if (b >= s0 + 3 + 8 && b < t.size() && t[b] == '.') {
      const size_t c = x.run_end(b + 1, jwt_char);
      if (c >= b + 1 + 8 && c < t.size() && t[c] == '.') {
        const size_t d = x.run_end(c + 1, jwt_char);
        for (size_t end = d; end >= c + 1 + 8; --end) {
          if (x.boundary(end)) return whole(s0, end);
        }
      }
    }
    // No later start in this run can match.
    if (b > s0) s0 = b - 1;
  }
  return std::nullopt;
}

}  // namespace

std::string_view pattern_expression(TextPattern pattern) {
  switch (pattern) {
    case TextPattern::kEmail: return R"((?i)\b[A-Z0-9._%+-]+@[A-Z0-9.-]+\.[A-Z]{2,}\b)";
    case TextPattern::kPhone: return R"((^|[^0-9])(?:\+?86[- ]?)?1[3-9][0-9]{9}([^0-9]|$))";
    case TextPattern::kUserPath: return R"((?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+|(/home/)[^/\s]+)";
    case TextPattern::kWindowsUserPath: return R"((?i)([A-Z]:\\Users\\)[^\\/:*?\"<>|]+)";
    case TextPattern::kPosixUserPath: return R"((?i)(/home/)[^/\s]+)";
    case TextPattern::kUrl: return R"(https?://[^\s\"']+)";
    case TextPattern::kInlineSecret:
      return R"((?i)\b(?:authorization|cookie|token|secret|password|passwd|api[_-]?key|access[_-]?key|refresh[_-]?token|signature)\b\s*[:=]\s*(?:bearer\s+)?[^\s,;&\]\}\"']+)";
    case TextPattern::kBearer: return R"((?i)\bbearer\s+[A-Za-z0-9._~+/-]{12,})";
    case TextPattern::kJwt: return R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)";
    case TextPattern::kSensitiveKey:
      return R"((?i)(authorization|cookie|token|secret|password|passwd|api[_-]?key|access[_-]?key|refresh[_-]?token|signature))";
  }
  return {};
}

std::optional<PatternMatch> find_pattern(TextPattern pattern, std::string_view text, size_t from) {
  const Scan x(text);
  switch (pattern) {
    case TextPattern::kEmail: return find_email(x, from);
    case TextPattern::kPhone: return find_phone(x, from);
    case TextPattern::kUserPath: return find_user_path(x, from, true, true);
    case TextPattern::kWindowsUserPath: return find_user_path(x, from, true, false);
    case TextPattern::kPosixUserPath: return find_user_path(x, from, false, true);
    case TextPattern::kUrl: return find_url(x, from);
    case TextPattern::kInlineSecret:
      return first_from(x, from, *x.key_word_start, *x.key_word_second,
                        [&](size_t s) { return inline_secret_at(x, s); });
    case TextPattern::kBearer:
      return first_from(x, from, *x.bearer_start, *x.bearer_second_byte, [&](size_t s) { return bearer_at(x, s); });
    case TextPattern::kJwt: return find_jwt(x, from);
    case TextPattern::kSensitiveKey:
      return first_from(x, from, *x.key_word_start, *x.key_word_second,
                        [&](size_t s) { return sensitive_key_at(x, s); });
  }
  return std::nullopt;
}

}  // namespace tovik
