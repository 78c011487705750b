/*
 * Builds tables of word, space and letter characters by asking PCRE2 about every code point, so
 * lookups agree with its own Unicode matching. The constructor writes all encodable characters
 * into one string, turns each run of matches into a run of bits, and then fills the ASCII
 * shortcuts from the finished sets. This is costly, so one shared instance is built on first use.
 */
#include "base/regex_classes.h"

// Must precede pcre2.h, which uses it to choose the 8-bit functions and types.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tovik {
namespace {

// One past the last code point. It divides evenly by 64, giving 17,408 words per bit set.
constexpr char32_t kCodePoints = 0x110000;

// The code point whose encoding begins at `i`.
char32_t decode_at(std::string_view text, size_t i) {
  const auto b = [&](size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(text[i + k])); };
  // The lead byte gives the length, with no validation: text must be well-formed and i at a
  // character's start. For C3 A9 this yields (0x03 << 6) | 0x29 = 0xE9.
  if (b(0) < 0x80) return b(0);
  if (b(0) < 0xe0) return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
  if (b(0) < 0xf0) return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
  return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
}

size_t char_start_before(std::string_view text, size_t end) {
  // end is exclusive and must be above zero. Continuation bytes have the form 10xxxxxx, so the
  // loop stops at the lead byte of the last character.
  size_t i = end - 1;
  while (i > 0 && (static_cast<unsigned char>(text[i]) & 0xc0) == 0x80) --i;
  return i;
}

// A fixed expression: a failure to compile is a defect of the program.
pcre2_code* compile(std::string_view expression) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  // PCRE2_UCP makes \w and \s follow Unicode properties; PCRE2_UTF alone would leave them to the
  // ASCII-oriented tables.
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(expression.data()), expression.size(),
                                   PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  if (!code) {
    std::fprintf(stderr, "valid character class expression\n");
    std::abort();
  }
  // The result can be ignored: without JIT support pcre2_match falls back to its interpreter.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  return code;
}

// For example, U+0041 is 65, so it sets bit 1 of word 1.
void set(std::vector<uint64_t>& bits, char32_t c) { bits[c / 64] |= uint64_t{1} << (c % 64); }

// Marks every code point that the expression matches, one run of matches
// at a time, in a text of every code point but the surrogates, in order.
void fill(const std::string& all, std::string_view expression, std::vector<uint64_t>& bits,
          std::vector<char32_t>* members = nullptr) {
  pcre2_code* code = compile(expression);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  size_t from = 0;
  // The subject is built as valid UTF-8, and checking these megabytes again on every call would be
  // slow.
  while (from < all.size() && pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(all.data()), all.size(), from,
                                          PCRE2_NO_UTF_CHECK, data, nullptr) > 0) {
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    const char32_t first = decode_at(all, ovector[0]);
    const char32_t last = decode_at(all, char_start_before(all, ovector[1]));
    // The text is in ascending order, so the two ends describe the run: the digits match as one
    // piece, first 0x30 and last 0x39.
    for (char32_t c = first; c <= last; ++c) {
      set(bits, c);
      if (members) members->push_back(c);
    }
    // The expressions passed in all end in +, so a match is never empty and the search advances.
    from = ovector[1];
  }
  pcre2_match_data_free(data);
  pcre2_code_free(code);
}

bool matches_whole(const std::string& expression, const std::string& text) {
  pcre2_code* code = compile(expression);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(code, nullptr);
  const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                             PCRE2_ANCHORED | PCRE2_ENDANCHORED, data, nullptr);
  pcre2_match_data_free(data);
  pcre2_code_free(code);
  return rc > 0;
}

}  // namespace

RegexClasses::RegexClasses() : word_(kCodePoints / 64), space_(kCodePoints / 64), letter_(kCodePoints / 64) {
  std::string all;
  // Slightly more than the 4,382,592 bytes needed, so the string does not regrow.
  all.reserve(4400000);
  for (char32_t c = 0; c < kCodePoints; ++c) {
    // Surrogates have no valid UTF-8 form, and fill skips the validity check.
    if (c < 0xd800 || c > 0xdfff) append_utf8(all, c);
  }
  fill(all, R"(\w+)", word_);
  fill(all, R"(\s+)", space_);
  std::vector<char32_t> letters;
  // Ignoring case also admits characters outside ASCII, such as the Kelvin sign U+212A, which the
  // loop below pairs with its letter k.
  fill(all, "(?i)[a-z]+", letter_, &letters);
  for (char32_t c : letters) {
    if (c < 0x80) continue;
    std::string one;
    append_utf8(one, c);
    for (char l = 'a'; l <= 'z'; ++l) {
      if (matches_whole(std::string("(?i)") + l, one)) other_letters_.emplace_back(c, l);
    }
  }
  for (char32_t c = 0; c < 0x80; ++c) {
    ascii_word_[c] = test(word_, c);
    ascii_space_[c] = test(space_, c);
    // Setting bit 0x20 lowers the letter, so K (0x4B) is stored as k (0x6B); zero means not a
    // letter.
    ascii_letter_[c] = test(letter_, c) ? static_cast<char>(c | 0x20) : 0;
  }
}

const RegexClasses& RegexClasses::get() {
  // Initialised once even if threads race here, and never deleted, so it stays usable while other
  // statics are destroyed.
  static const RegexClasses* built = new RegexClasses();
  return *built;
}

}  // namespace tovik
