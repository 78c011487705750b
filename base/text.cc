/*
 * Checks, repairs, cuts and compares text as raw UTF-8 bytes, without locale or allocation except
 * where a new string is returned. Validation, repair and trimming share one sequence checker,
 * which reports either a character's length or how many bad bytes to skip; decoding runs only
 * after it has accepted the bytes. The trimming and cutting functions return views into the
 * caller's text, so that text must outlive them.
 */
#include "base/text.h"

#include <cstdint>

namespace tovik {
namespace {

// Length of the valid UTF-8 sequence at `i`, or 0 with `bad` set to the
// length of the maximal invalid subpart.
size_t utf8_sequence(std::string_view s, size_t i, size_t& bad) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = byte(i);
  bad = 1;
  if (c < 0x80) return 1;
  size_t need = 0;
  // These bounds narrow the second byte only. They refuse overlong forms after E0 and F0, and
  // values above U+10FFFF after F4.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) {
    need = 1;
  } else if (c >= 0xe0 && c <= 0xef) {
    need = 2;
    if (c == 0xe0) lo = 0xa0;
    if (c == 0xed) hi = 0x9f;  // no surrogates
  } else if (c >= 0xf0 && c <= 0xf4) {
    need = 3;
    if (c == 0xf0) lo = 0x90;
    if (c == 0xf4) hi = 0x8f;
  } else {
    return 0;
  }
  for (size_t k = 1; k <= need; ++k) {
    if (i + k >= s.size()) {
      // The byte that failed is not counted, since it may begin a character itself: E2 82 41 gives
      // `bad` = 2, so the "A" survives repair.
      bad = k;
      return 0;
    }
    unsigned char t = byte(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xbf;
    if (t < l || t > h) {
      bad = k;
      return 0;
    }
  }
  return need + 1;
}

// Checks nothing: `len` must be a nonzero result of utf8_sequence for the same `i`.
uint32_t decode_at(std::string_view s, size_t i, size_t len) {
  const auto b = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1: return b(0);
    case 2: return ((b(0) & 0x1f) << 6) | (b(1) & 0x3f);
    case 3: return ((b(0) & 0x0f) << 12) | ((b(1) & 0x3f) << 6) | (b(2) & 0x3f);
    default: return ((b(0) & 0x07) << 18) | ((b(1) & 0x3f) << 12) | ((b(2) & 0x3f) << 6) | (b(3) & 0x3f);
  }
}

bool is_white_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0d) || cp == 0x20 || cp == 0x85 || cp == 0xa0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200a) || cp == 0x2028 || cp == 0x2029 || cp == 0x202f || cp == 0x205f || cp == 0x3000;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    // ASCII runs, eight bytes at a time.
    while (i + 8 <= bytes.size()) {
      uint64_t word = 0;
      for (int k = 0; k < 8; ++k) word |= static_cast<uint64_t>(static_cast<unsigned char>(bytes[i + k])) << (8 * k);
      // A set top bit means a byte beyond ASCII. `i` stays at the block's start, and the check
      // below moves one character before this loop is tried again.
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void append_utf8(std::string& out, char32_t code_point) {
  const auto cp = static_cast<uint32_t>(code_point);
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    // U+20AC becomes E2 82 AC: the top 4 bits, then 6, then 6.
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size() + 8);
  size_t i = 0;
  while (i < bytes.size()) {
    size_t bad = 0;
    size_t n = utf8_sequence(bytes, i, bad);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // `bad` is at least 1, so the loop always advances.
      i += bad;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& path) { return lossy_utf8(path.native()); }

std::string_view trim_unicode(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    size_t bad = 0;
    size_t n = utf8_sequence(text, begin, bad);
    // Invalid bytes end the trimming and are kept; `n` is tested first because decode_at needs a
    // valid sequence.
    if (n == 0 || !is_white_space(decode_at(text, begin, n))) break;
    begin += n;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80 && end - start < 4) --start;
    size_t bad = 0;
    size_t n = utf8_sequence(text, start, bad);
    // The sequence must end exactly at `end`. For 20 80 the step back lands on the space, but its
    // length 1 is not 2, so the stray byte stays.
    if (n != end - start || !is_white_space(decode_at(text, start, n))) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string_view utf8_prefix(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  // text[cut] is the first byte dropped; while it continues a character, the cut moves left. With
  // 61 E2 82 AC and a limit of 3, only "a" remains.
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  return text.substr(0, cut);
}

std::string_view utf8_first_chars(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    // Tested before counting, so the cut falls just before the first character over the limit,
    // after all bytes of the last one kept.
    if (chars == max_chars) return text.substr(0, i);
    ++chars;
  }
  return text;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte characters are all 0x80 or above, so they pass through unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace tovik
