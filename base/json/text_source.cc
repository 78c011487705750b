/*
 * Reads JSON text held in memory by moving one cursor, pos_, forward over its bytes and handing
 * values to the caller on request. The caller uses peek to learn the kind of the next value, then
 * calls the matching read or begin method while the cursor stands on that value's first byte.
 * Containers go begin, next, value, next and end, where next leaves the closing bracket for end to
 * consume. A failing step returns false and stores a message, which take_error hands over. first_
 * and depth_ serve every nesting level at once, so begin and end calls must pair up.
 */
#include "base/json/text_source.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <vector>

#include "base/text.h"

namespace tovik::json {
namespace {

// These texts carry no position; fail_at appends line and column when positions_ is set.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kExpectedValue = "expected value";
constexpr const char* kExpectedIdent = "expected ident";
constexpr const char* kExpectedColon = "expected `:`";
constexpr const char* kExpectedListCommaOrEnd = "expected `,` or `]`";
constexpr const char* kExpectedObjectCommaOrEnd = "expected `,` or `}`";
constexpr const char* kKeyMustBeString = "key must be a string";
constexpr const char* kTrailingComma = "trailing comma";
constexpr const char* kTrailingCharacters = "trailing characters";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kNumberOutOfRange = "number out of range";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kInvalidCodePoint = "invalid unicode code point";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";
constexpr const char* kControlCharacter = "control character (\\u0000-\\u001F) found while parsing a string";
constexpr const char* kRecursionLimit = "recursion limit exceeded";

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Returns -1 for a byte that is not a hex digit, which hex4 in parse_escape turns into an error.
// Both letter cases work: 'b' and 'B' give 11.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Where the leading significant digit of a JSON number stands: 0 for the
// ones, 1 for the tens, -1 for the tenths, and so on, written digits and
// exponent together, however many digits either has. A value out of a
// double's range overflows when this is above 0 and underflows otherwise;
// zero has no leading digit and counts as the smallest.
int64_t decimal_magnitude(std::string_view literal) {
  // Exponent digits saturate at this bound, so a very long exponent cannot overflow int64_t, and
  // adding the mantissa's length afterwards still fits.
  constexpr int64_t kFar = int64_t{1} << 60;  // beyond any text's length
  if (!literal.empty() && literal[0] == '-') literal.remove_prefix(1);
  const size_t e = literal.find_first_of("eE");
  int64_t exponent = 0;
  if (e != std::string_view::npos) {
    std::string_view digits = literal.substr(e + 1);
    const bool negative = !digits.empty() && digits[0] == '-';
    if (!digits.empty() && (digits[0] == '-' || digits[0] == '+')) digits.remove_prefix(1);
    // Assumes digits only, which holds because read_number has already checked the grammar. Once
    // the bound is reached it stays there, since kFar itself is above kFar / 10.
    for (char d : digits) exponent = exponent >= kFar / 10 ? kFar : exponent * 10 + (d - '0');
    if (negative) exponent = -exponent;
  }
  const std::string_view mantissa = literal.substr(0, e);
  const size_t dot = mantissa.find('.');
  const std::string_view whole = mantissa.substr(0, dot);
  // Leading digit in the whole part: "12.5e3" has two whole digits and exponent 3, so 2 - 1 + 3 =
  // 4, matching 12500.
  if (const size_t lead = whole.find_first_not_of('0'); lead != std::string_view::npos) {
    return static_cast<int64_t>(whole.size() - lead) - 1 + exponent;
  }
  if (dot != std::string_view::npos) {
    const std::string_view fraction = mantissa.substr(dot + 1);
    // Leading digit in the fraction: "0.002e1" skips two zeros, so -2 - 1 + 1 = -2, matching 0.02.
    if (const size_t lead = fraction.find_first_not_of('0'); lead != std::string_view::npos) {
      return -static_cast<int64_t>(lead) - 1 + exponent;
    }
  }
  // Zero ignores its exponent, so "0e999" still counts as the smallest and can never be reported
  // as too large.
  return -kFar;
}

}  // namespace

bool TextSource::fail_at(size_t index, std::string message) {
  if (!error_) {
    if (positions_) {
      size_t line = 1;
      size_t line_start = 0;
      for (size_t i = 0; i < index && i < text_.size(); ++i) {
        if (text_[i] == '\n') {
          ++line;
          line_start = i + 1;
        }
      }
      message += " at line " + std::to_string(line) + " column " + std::to_string(index - line_start);
    }
    error_.emplace(std::move(message));
  }
  return false;
}

bool TextSource::fail(std::string message) { return fail_here(std::move(message)); }

// Moves the error out and clears the slot, so a second call without a new failure gets the
// fallback message.
Error TextSource::take_error() {
  if (!error_) return Error("JSON reader stopped without an error");
  Error e = std::move(*error_);
  error_.reset();
  return e;
}

// True means the cursor is on a byte that is not whitespace, so cur() may be read; false means the
// text has ended. Callers rely on this in place of a separate bounds check.
bool TextSource::skip_ws() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return true;
    ++pos_;
  }
  return false;
}

// Checks the limit before counting, so a refused container leaves depth_ unchanged and its bracket
// unread. This bounds the recursion in parse_any.
bool TextSource::enter() {
  if (depth_ >= kMaxDepth) return fail_peek(kRecursionLimit);
  ++depth_;
  return true;
}

// Consumes whitespace but not the value, so it can be repeated. The kind comes from the first byte
// alone: "nope" is reported as Null here and fails later in read_null.
bool TextSource::peek(Kind& kind) {
  if (!skip_ws()) return fail_peek(kEofValue);
  switch (cur()) {
    case 'n': kind = Kind::Null; return true;
    case 't':
    case 'f': kind = Kind::Bool; return true;
    case '"': kind = Kind::String; return true;
    case '[': kind = Kind::Array; return true;
    case '{': kind = Kind::Object; return true;
    case '-': kind = Kind::Number; return true;
    default:
      if (is_digit(cur())) {
        kind = Kind::Number;
        return true;
      }
      return fail_peek(kExpectedValue);
  }
}

// Matches the rest of a literal whose first byte the caller has consumed. It does not look at what
// follows: in "nullx" the x is left for the next step to refuse.
bool TextSource::ident(std::string_view rest) {
  for (char expected : rest) {
    if (at_end()) return fail_here(kEofValue);
    char c = text_[pos_++];
    if (c != expected) return fail_here(kExpectedIdent);
  }
  return true;
}

bool TextSource::read_null() {
  ++pos_;
  return ident("ull");
}

// Treats anything but 't' as the start of "false", so the caller must have seen 't' or 'f' first.
bool TextSource::read_bool(bool& out) {
  if (cur() == 't') {
    ++pos_;
    out = true;
    return ident("rue");
  }
  ++pos_;
  out = false;
  return ident("alse");
}

// Checks the grammar by hand while collecting the integer value, then picks the narrowest fitting
// form: unsigned, signed, or double. Only doubles go through from_chars, so integers within 64
// bits keep every digit.
bool TextSource::read_number(Number& out) {
  const size_t start = pos_;
  bool negative = false;
  if (cur() == '-') {
    negative = true;
    ++pos_;
  }
  if (at_end()) return fail_here(kEofValue);
  char c = text_[pos_++];
  uint64_t significand = 0;
  bool is_float = false;
  if (c == '0') {
    // A leading zero must stand alone: "0" and "0.5" pass, "01" fails on the 1.
    if (!at_end() && is_digit(cur())) return fail_peek(kInvalidNumber);
  } else if (is_digit(c)) {
    significand = static_cast<uint64_t>(c - '0');
    while (!at_end() && is_digit(cur())) {
      uint64_t digit = static_cast<uint64_t>(cur() - '0');
      // Tests before multiplying. With the prefix 1844674407370955161, a next digit 5 gives
      // exactly UINT64_MAX and fits, while 6 does not. After that significand wraps and is no
      // longer used, but the loop goes on to consume the remaining digits.
      if (significand > (UINT64_MAX - digit) / 10) is_float = true;  // beyond 64 bits: read as a float
      significand = significand * 10 + digit;
      ++pos_;
    }
  } else {
    return fail_here(kInvalidNumber);
  }
  if (!at_end() && cur() == '.') {
    ++pos_;
    if (at_end()) return fail_peek(kEofValue);
    if (!is_digit(cur())) return fail_peek(kInvalidNumber);
    while (!at_end() && is_digit(cur())) ++pos_;
    is_float = true;
  }
  if (!at_end() && (cur() == 'e' || cur() == 'E')) {
    ++pos_;
    if (!at_end() && (cur() == '+' || cur() == '-')) ++pos_;
    if (at_end()) return fail_here(kEofValue);
    if (!is_digit(text_[pos_++])) return fail_here(kInvalidNumber);
    while (!at_end() && is_digit(cur())) ++pos_;
    // An exponent makes the number a float even when its value is whole: 1e2 becomes 100.0, not
    // the integer 100.
    is_float = true;
  }

  if (!is_float) {
    if (!negative) {
      out = {Number::Type::Unsigned, significand, 0, 0};
      return true;
    }
    // The magnitude may reach 2^63, one more than the largest positive int64_t. Subtracting from
    // zero in unsigned arithmetic avoids signed overflow, and for 2^63 the cast yields INT64_MIN.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      out = {Number::Type::Signed, 0, static_cast<int64_t>(0 - significand), 0};
      return true;
    }
    // "-0" and negatives beyond 64 bits are floats, as the platform's reader has them.
  }

  double value = 0;
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  // Parses the whole literal again from its sign onward. from_chars ignores the locale, so the
  // decimal point is always a dot.
  auto [ptr, ec] = std::from_chars(first, last, value);
  (void)ptr;
  if (ec == std::errc::result_out_of_range) {
    // Too large or too small for a double; only the large side is an error.
    if (decimal_magnitude(std::string_view(first, static_cast<size_t>(last - first))) > 0) {
      return fail_here(kNumberOutOfRange);
    }
    // from_chars leaves value untouched when out of range, so the zero is set here with its sign:
    // 1e-400 gives 0.0 and -1e-400 gives -0.0.
    value = negative ? -0.0 : 0.0;
  } else if (ec != std::errc()) {
    return fail_here(kInvalidNumber);
  }
  out = {Number::Type::Float, 0, 0, value};
  return true;
}

// Appends the decoded character to out as UTF-8 and leaves the cursor after the whole escape,
// including both halves of a surrogate pair.
bool TextSource::parse_escape(std::string& out) {
  // At the byte after the backslash.
  if (at_end()) return fail_here(kEofString);
  char c = text_[pos_++];
  switch (c) {
    case '"': out += '"'; return true;
    case '\\': out += '\\'; return true;
    case '/': out += '/'; return true;
    case 'b': out += '\b'; return true;
    case 'f': out += '\f'; return true;
    case 'n': out += '\n'; return true;
    case 'r': out += '\r'; return true;
    case 't': out += '\t'; return true;
    case 'u': break;
    default: return fail_here(kInvalidEscape);
  }
  // Reads exactly four hex digits. With fewer than four bytes left it moves the cursor to the end
  // first, so the failure is placed at the end of the text.
  auto hex4 = [&](uint32_t& value) {
    if (pos_ + 4 > text_.size()) {
      pos_ = text_.size();
      return fail_here(kEofString);
    }
    value = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hex_value(text_[pos_++]);
      if (h < 0) return fail_here(kInvalidEscape);
      value = value * 16 + static_cast<uint32_t>(h);
    }
    return true;
  };
  uint32_t first = 0;
  if (!hex4(first)) return false;
  // A trailing surrogate alone is reported like a leading one left alone.
  if (first >= 0xdc00 && first <= 0xdfff) return fail_here(kLoneSurrogate);
  if (first >= 0xd800 && first <= 0xdbff) {
    for (char expected : {'\\', 'u'}) {
      if (at_end()) return fail_here(kEofString);
      if (text_[pos_++] != expected) return fail_here(kEndOfHexEscape);
    }
    uint32_t second = 0;
    if (!hex4(second)) return false;
    if (second < 0xdc00 || second > 0xdfff) return fail_here(kLoneSurrogate);
    append_utf8(out, 0x10000 + ((first - 0xd800) << 10) + (second - 0xdc00));
    return true;
  }
  append_utf8(out, first);
  return true;
}

// Avoids copying where it can. A string without escapes is returned through view, which points
// into text_, and out is left alone. With an escape, the decoded text goes to out and view is not
// touched. Callers therefore pass a view whose data() is null and test it afterwards; an empty
// string still gives a non-null pointer, because it points between its quotes.
bool TextSource::parse_string(std::string& out, std::string_view* view) {
  ++pos_;  // opening quote
  size_t chunk = pos_;
  bool escaped = false;
  for (;;) {
    // Fast scan to the next byte that needs attention.
    while (pos_ < text_.size()) {
      unsigned char c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    if (at_end()) return fail_here(kEofString);
    std::string_view piece = text_.substr(chunk, pos_ - chunk);
    // Each piece can be checked separately because it ends at an ASCII byte, which never occurs
    // inside a multi-byte UTF-8 sequence.
    if (!is_valid_utf8(piece)) return fail_here(kInvalidCodePoint);
    char c = cur();
    if (c == '"') {
      if (!escaped && view) {
        *view = piece;
      } else {
        out.append(piece);
      }
      ++pos_;
      return true;
    }
    if (c == '\\') {
      // The first escape switches to decoding into out. Clearing here matters because the scratch
      // buffers still hold text from earlier strings.
      if (!escaped) {
        out.clear();
        escaped = true;
      }
      out.append(piece);
      ++pos_;
      if (!parse_escape(out)) return false;
      // The next piece starts after the escape, so its raw bytes are not copied along with the
      // decoded character.
      chunk = pos_;
      continue;
    }
    ++pos_;
    return fail_here(kControlCharacter);
  }
}

bool TextSource::read_string(std::string& out) {
  out.clear();
  std::string_view view;
  if (!parse_string(out, &view)) return false;
  // A non-null pointer means there was no escape and out is still empty, so the bytes are copied
  // from the text.
  if (view.data() != nullptr) out.assign(view);
  return true;
}

// Decodes into its own buffer, so a key that next_key left in key_scratch_ stays intact while
// other strings are skipped.
bool TextSource::skip_string() {
  // Checked as a read string is (UTF-8, escapes, lone surrogates): a member
  // nobody reads is still part of the text, and the text is refused whole.
  std::string_view view;
  return parse_string(skip_scratch_, &view);
}

// Reports a value of the wrong kind. Scalars are read in full so the message can describe them,
// and if one is malformed, its syntax error is reported instead. Arrays and objects are named from
// their bracket without being read.
bool TextSource::invalid_type(std::string_view expected) {
  if (!skip_ws()) return fail_peek(kEofValue);
  std::string found;
  switch (cur()) {
    case 'n':
      if (!read_null()) return false;
      found = "null";
      break;
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      found = b ? "boolean `true`" : "boolean `false`";
      break;
    }
    case '"': {
      std::string s;
      if (!read_string(s)) return false;
      found = describe_string(s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default: {
      if (cur() != '-' && !is_digit(cur())) return fail_peek(kExpectedValue);
      Number n;
      if (!read_number(n)) return false;
      found = describe_number(n);
      break;
    }
  }
  // The json:: qualifier is needed: inside this method the plain name would find the member
  // itself.
  return fail_here(json::invalid_type(found, expected));
}

bool TextSource::invalid_value(const Number& found, std::string_view expected) {
  return fail_here(json::invalid_value(describe_number(found), expected));
}

bool TextSource::begin_object() {
  if (!enter()) return false;
  ++pos_;
  // Tells next_key that no comma is due yet. The flag is shared with outer containers, whose own
  // first item has already cleared it.
  first_ = true;
  return true;
}

// Call once per member, followed by begin_member_value and a read or skip of the value. At the
// closing brace it sets has to false and leaves the brace for end_object. The key may point into
// key_scratch_, which a later escaped key overwrites, so copy it before reading a nested object.
bool TextSource::next_key(bool& has, std::string_view& key) {
  if (!skip_ws()) return fail_peek(kEofObject);
  char c = cur();
  if (c == '}') {
    has = false;
    return true;
  }
  if (c == ',' && !first_) {
    ++pos_;
    if (!skip_ws()) return fail_peek(kEofValue);
    c = cur();
  } else if (first_) {
    first_ = false;
  } else {
    return fail_peek(kExpectedObjectCommaOrEnd);
  }
  // Reached with a brace only after a comma, since a brace in first position has already returned
  // above.
  if (c == '}') return fail_peek(kTrailingComma);
  if (c != '"') return fail_peek(kKeyMustBeString);
  // Resets the view so that the null test below tells whether parse_string used key_scratch_
  // instead.
  key = {};
  if (!parse_string(key_scratch_, &key)) return false;
  if (key.data() == nullptr) key = key_scratch_;
  has = true;
  return true;
}

bool TextSource::begin_member_value() {
  if (!skip_ws()) return fail_peek(kEofObject);
  if (cur() != ':') return fail_peek(kExpectedColon);
  ++pos_;
  return true;
}

bool TextSource::end_object() {
  leave();
  // The enclosing container is now past its first item. Without this, an empty inner object would
  // leave first_ true, and the outer next call would take the following comma for the start of an
  // item.
  first_ = false;
  if (!skip_ws()) return fail_peek(kEofObject);
  if (cur() == '}') {
    ++pos_;
    return true;
  }
  if (cur() == ',') return fail_peek(kTrailingComma);
  return fail_peek(kTrailingCharacters);
}

// For an error about the object as a whole. A closing brace that comes next is consumed first, so
// the error is placed after it.
bool TextSource::fail_object(std::string message) {
  if (skip_ws() && cur() == '}') ++pos_;
  return fail_here(std::move(message));
}

bool TextSource::begin_array() {
  if (!enter()) return false;
  ++pos_;
  first_ = true;
  return true;
}

// Works like next_key for arrays: the closing bracket stays unread for end_array, and on success
// the cursor is at the element, which the caller must consume before calling again.
bool TextSource::next_element(bool& has) {
  if (!skip_ws()) return fail_peek(kEofList);
  char c = cur();
  if (c == ']') {
    has = false;
    return true;
  }
  if (c == ',' && !first_) {
    ++pos_;
    if (!skip_ws()) return fail_peek(kEofValue);
    if (cur() == ']') return fail_peek(kTrailingComma);
  } else if (first_) {
    first_ = false;
  } else {
    return fail_peek(kExpectedListCommaOrEnd);
  }
  has = true;
  return true;
}

bool TextSource::end_array() {
  leave();
  // In [[],1] the inner array ends with first_ still true; clearing it lets the outer next_element
  // accept the comma before 1.
  first_ = false;
  if (!skip_ws()) return fail_peek(kEofList);
  char c = cur();
  if (c == ']') {
    ++pos_;
    return true;
  }
  if (c == ',') {
    ++pos_;
    // Looks past the comma to tell a dangling one, as in [1,], from further elements the caller
    // did not read.
    if (skip_ws() && cur() == ']') return fail_peek(kTrailingComma);
    return fail_peek(kTrailingCharacters);
  }
  return fail_peek(kTrailingCharacters);
}

// Ends an array whose elements were read by position, with consumed giving how many were taken.
// When positions are reported, a surplus element fails in end_array at its comma.
bool TextSource::end_positional(uint64_t consumed) {
  if (!positions_) {
    // A buffered request: the surplus elements are counted, not refused as text.
    uint64_t remaining = 0;
    for (;;) {
      bool has = false;
      if (!next_element(has)) return false;
      if (!has) break;
      ++remaining;
      if (!skip_value()) return false;
    }
    // The message gives the full length: with 2 consumed and 3 left over, the found length is 5
    // and the expected one is built from 2.
    if (remaining > 0) return fail_here(invalid_length(consumed + remaining, elements_in_sequence(consumed)));
  }
  return end_array();
}

bool TextSource::fail_array(std::string message) {
  if (skip_ws() && cur() == ']') ++pos_;
  return fail_here(std::move(message));
}

// Call after the top-level value; anything but whitespace behind it is an error.
bool TextSource::finish() {
  if (skip_ws()) return fail_peek(kTrailingCharacters);
  return true;
}

// One grammar walk with two uses. With kBuild true it fills *out; with false it only checks, and
// out is null and never dereferenced because those branches are compiled away. It recurses once
// per nesting level, bounded by enter. On failure *out may hold a partly built container.
template <bool kBuild>
bool TextSource::parse_any(Json* out) {
  if (!skip_ws()) return fail_peek(kEofValue);
  switch (cur()) {
    case 'n':
      if (!read_null()) return false;
      if constexpr (kBuild) *out = nullptr;
      return true;
    case 't':
    case 'f': {
      bool b = false;
      if (!read_bool(b)) return false;
      if constexpr (kBuild) *out = b;
      return true;
    }
    case '"': {
      if constexpr (kBuild) {
        std::string s;
        if (!read_string(s)) return false;
        *out = std::move(s);
        return true;
      } else {
        // Checked as a read string is (UTF-8, escapes): a buffered request
        // holds every value whole.
        std::string scratch;
        std::string_view view;
        return parse_string(scratch, &view);
      }
    }
    case '[': {
      if (!begin_array()) return false;
      if constexpr (kBuild) *out = Json::array();
      for (;;) {
        bool has = false;
        if (!next_element(has)) return false;
        if (!has) break;
        if constexpr (kBuild) {
          Json element;
          if (!parse_any<true>(&element)) return false;
          out->get_ref<Json::array_t&>().push_back(std::move(element));
        } else {
          if (!parse_any<false>(nullptr)) return false;
        }
      }
      return end_array();
    }
    case '{': {
      if (!begin_object()) return false;
      if constexpr (kBuild) *out = Json::object();
      for (;;) {
        bool has = false;
        std::string_view key;
        if (!next_key(has, key)) return false;
        if (!has) break;
        // The key is copied before the value is parsed, since a nested object with an escaped key
        // would overwrite the buffer behind the view.
        std::string owned_key;
        if constexpr (kBuild) owned_key.assign(key);
        if (!begin_member_value()) return false;
        if constexpr (kBuild) {
          Json value;
          if (!parse_any<true>(&value)) return false;
          // A repeated key keeps its last value.
          out->get_ref<Json::object_t&>().insert_or_assign(std::move(owned_key), std::move(value));
        } else {
          if (!parse_any<false>(nullptr)) return false;
        }
      }
      return end_object();
    }
    default: {
      if (cur() != '-' && !is_digit(cur())) return fail_peek(kExpectedValue);
      Number n;
      if (!read_number(n)) return false;
      if constexpr (kBuild) {
        // Keeps the number's form in the result: 1 is stored unsigned, -1 signed and 1.0 as a
        // double.
        switch (n.type) {
          case Number::Type::Unsigned: *out = n.u; break;
          case Number::Type::Signed: *out = n.i; break;
          case Number::Type::Float: *out = n.f; break;
        }
      }
      return true;
    }
  }
}

bool TextSource::read_any(Json& out) { return parse_any<true>(&out); }
// Unlike skip_value, this applies the nesting limit.
bool TextSource::scan_value() { return parse_any<false>(nullptr); }

bool TextSource::skip_value() {
  // Iterative, nesting not counted: a member nobody reads may nest as deep
  // as the line is long without costing stack.
  std::vector<char> frames;
  for (;;) {
    if (!skip_ws()) return fail_peek(kEofValue);
    char opened = 0;
    switch (cur()) {
      case 'n':
        if (!read_null()) return false;
        break;
      case 't':
      case 'f': {
        bool b = false;
        if (!read_bool(b)) return false;
        break;
      }
      case '"':
        if (!skip_string()) return false;
        break;
      case '[':
      case '{':
        opened = cur();
        ++pos_;
        break;
      default: {
        if (cur() != '-' && !is_digit(cur())) return fail_peek(kExpectedValue);
        Number n;
        if (!read_number(n)) return false;
        break;
      }
    }
    char frame = 0;
    // False right after an opening bracket, where an item or the closer may follow; true after a
    // value, where only a comma or the closer may.
    bool accept_comma = false;
    if (opened) {
      frame = opened;
    } else {
      // With nothing open, the scalar just read was the whole value.
      if (frames.empty()) return true;
      frame = frames.back();
      frames.pop_back();
      accept_comma = true;
    }
    // Closes as many containers as end here. In [1,{"a":2}] the value 2 is followed by } and ], so
    // both are popped in this loop before it returns.
    for (;;) {
      if (!skip_ws()) return fail_peek(frame == '[' ? kEofList : kEofObject);
      char c = cur();
      if (c == ',' && accept_comma) {
        ++pos_;
        // After a comma the closer is no longer accepted: [1,] then fails as "expected value" and
        // {"a":1,} as "key must be a string".
        break;
      }
      if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
        ++pos_;
        if (frames.empty()) return true;
        frame = frames.back();
        frames.pop_back();
        accept_comma = true;
        continue;
      }
      if (accept_comma) return fail_peek(frame == '[' ? kExpectedListCommaOrEnd : kExpectedObjectCommaOrEnd);
      break;
    }
    // An object needs its key and colon consumed before the next turn of the outer loop can read
    // the value.
    if (frame == '{') {
      if (!skip_ws()) return fail_peek(kEofObject);
      if (cur() != '"') return fail_peek(kKeyMustBeString);
      if (!skip_string()) return false;
      if (!skip_ws()) return fail_peek(kEofObject);
      if (cur() != ':') return fail_peek(kExpectedColon);
      ++pos_;
    }
    // The container goes back on the stack while its next item is read, and is popped once that
    // item is complete.
    frames.push_back(frame);
  }
}

}  // namespace tovik::json
