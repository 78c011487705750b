// Character classes as PCRE2 has them in UTF and UCP mode, for the
// scanners that stand in for its searches (base/text_patterns.h). They are
// read from PCRE2 itself, once, on first use: whatever Unicode version and
// rules the installed PCRE2 applies, the scanners apply too.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace tovik {

class RegexClasses {
 public:
  // Built on first use and never destroyed: redaction may still run on
  // other threads while the process ends.
  static const RegexClasses& get();

  // \w: a letter, a digit or "_" by PCRE2's UCP rules; \b lies between a
  // word character and anything else.
  bool word(char32_t c) const { return c < 0x80 ? ascii_word_[c] : test(word_, c); }
  // \s in UCP mode.
  bool space(char32_t c) const { return c < 0x80 ? ascii_space_[c] : test(space_, c); }
  // The letter "a" to "z" that (?i) matches with `c` (an ASCII letter of
  // either case, U+017F for "s", U+212A for "k"), or 0.
  char folded_letter(char32_t c) const {
    if (c < 0x80) return ascii_letter_[c];
    if (!test(letter_, c)) return 0;
    for (const auto& [other, letter] : other_letters_) {
      if (other == c) return letter;
    }
    return 0;
  }
  // The characters beyond ASCII that (?i) matches with an ASCII letter.
  const std::vector<std::pair<char32_t, char>>& other_letters() const { return other_letters_; }

 private:
  RegexClasses();
  static bool test(const std::vector<uint64_t>& bits, char32_t c) {
    return c < 0x110000 && ((bits[c / 64] >> (c % 64)) & 1) != 0;
  }

  bool ascii_word_[128] = {};
  bool ascii_space_[128] = {};
  char ascii_letter_[128] = {};
  std::vector<uint64_t> word_;
  std::vector<uint64_t> space_;
  std::vector<uint64_t> letter_;
  std::vector<std::pair<char32_t, char>> other_letters_;
};

}  // namespace tovik
