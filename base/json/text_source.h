// Pull reader over JSON text, the source of every strict record reader that
// reads bytes (pipe lines, queue files, records on disk, reply bodies).
//
// Every operation returns false on failure and keeps the first error; the
// caller stops and takes it with take_error(). Errors end with
// " at line {} column {}", the column being the number of bytes read on the
// current line when reading stopped; with positions off (the members of a
// tagged request, decoded after the whole request was read) they carry none.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::json {

class TextSource {
 public:
  explicit TextSource(std::string_view text) : text_(text) {}

  // --- values ---
  // Kind of the next value after white space; fails at the end of input or
  // at a character that starts no value.
  bool peek(Kind& kind);
  bool read_null();
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  // Any value, nesting counted.
  bool read_any(Json& out);
  // A value of a member nobody asked for: well-formed, its strings checked
  // as read strings are, nesting not counted.
  bool skip_value();

  // Fail with "invalid type: <the value found>, expected <expected>"; reads a
  // scalar value to describe it. Always returns false.
  bool invalid_type(std::string_view expected);
  bool invalid_value(const Number& found, std::string_view expected);
  bool fail(std::string message);

  // --- objects ---
  bool begin_object();
  // has = false at the closing brace, which stays unread.
  bool next_key(bool& has, std::string_view& key);
  bool begin_member_value();
  bool end_object();
  // A failure of the object as a whole (missing or duplicate member): reads
  // on to the closing brace when it is next, then fails there.
  bool fail_object(std::string message);

  // --- arrays ---
  bool begin_array();
  // has = false at the closing bracket, which stays unread.
  bool next_element(bool& has);
  bool end_array();
  // End of a record read by position after `consumed` members. Extra
  // elements fail: as trailing characters when reading directly, and as
  // "invalid length" when positions are off (a buffered request).
  bool end_positional(uint64_t consumed);
  bool fail_array(std::string message);

  // Room to reserve before reading an array; text does not know it.
  uint64_t size_hint() const { return 0; }

  // --- whole input ---
  // Only white space may follow the value.
  bool finish();
  Error take_error();

  // --- tagged requests ---
  size_t offset() const { return pos_; }
  void rewind(size_t offset) {
    pos_ = offset;
    depth_ = 0;
  }
  void set_positions(bool on) { positions_ = on; }
  // Reads a value with nesting counted, building nothing; its strings are
  // checked as read strings are.
  bool scan_value();

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char cur() const { return text_[pos_]; }
  // Skips white space; false at the end of input.
  bool skip_ws();

  // Fails at the current offset (after what was read) or at the next byte.
  bool fail_at(size_t index, std::string message);
  bool fail_here(std::string message) { return fail_at(pos_, std::move(message)); }
  bool fail_peek(std::string message) {
    return fail_at(pos_ + 1 > text_.size() ? text_.size() : pos_ + 1, std::move(message));
  }

  bool enter();
  void leave() { --depth_; }
  bool ident(std::string_view rest);
  // Reads a string whose opening quote is the current byte. With `raw` set
  // and no escapes in the text, `view` points into the input and `out` is
  // left alone.
  bool parse_string(std::string& out, std::string_view* view);
  bool parse_escape(std::string& out);
  bool skip_string();
  template <bool kBuild>
  bool parse_any(Json* out);

  std::string_view text_;
  size_t pos_ = 0;
  int depth_ = 0;
  bool positions_ = true;
  bool first_ = true;  // of the innermost container being read
  std::string key_scratch_;
  std::string skip_scratch_;
  std::optional<Error> error_;
};

}  // namespace tovik::json
