/*
 * Builds JSON text in a single string, deriving commas and indentation from a stack of open
 * containers. Each value passes through before_value, which writes the separator unless a key has
 * just done so. Callers must balance their begin and end calls and give a key before each member's
 * value, as nothing here checks it. The whole-tree functions feed a parsed value through the same
 * writer, and the exact variant first refuses anything the writer would have to alter.
 */
#include "base/json/writer.h"

#include <cmath>
#include <cstdio>

#include "base/text.h"

namespace tovik::json {

void Writer::append_quoted(std::string& out, std::string_view text) {
  // Declared outside the branch because `text` may point into it for the rest of the call.
  std::string repaired;
  if (!is_valid_utf8(text)) {
    repaired = lossy_utf8(text);
    text = repaired;
  }
  out += '"';
  // Start of the stretch not yet copied. For a"b the quote at index 1 flushes a, sets run to 2 and
  // adds the escape; the append after the loop adds b.
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Unsigned, so bytes of multi-byte characters compare above 0x20 and are copied as they stand;
    // as negative values they would be taken for control characters.
    unsigned char c = static_cast<unsigned char>(text[i]);
    const char* esc = nullptr;
    switch (c) {
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
      case '\b': esc = "\\b"; break;
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\f': esc = "\\f"; break;
      case '\r': esc = "\\r"; break;
      default: break;
    }
    if (!esc && c >= 0x20) continue;
    out.append(text.substr(run, i - run));
    run = i + 1;
    if (esc) {
      out += esc;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    }
  }
  out.append(text.substr(run));
  out += '"';
}

void Writer::newline_indent() {
  out_ += '\n';
  out_.append(levels_.size() * 2, ' ');
}

void Writer::before_value() {
  // The key already wrote the comma and indentation and marked the level as filled.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  // Nothing separates values at the top level, so a Writer serves for one top-level value.
  if (levels_.empty()) return;
  Level& level = levels_.back();
  if (level.has_value) out_ += ',';
  level.has_value = true;
  if (pretty_) newline_indent();
}

void Writer::key(std::string_view name) {
  // Needs an open object: with no level on the stack, back() is undefined.
  Level& level = levels_.back();
  if (level.has_value) out_ += ',';
  level.has_value = true;
  if (pretty_) newline_indent();
  append_quoted(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
}

void Writer::open(char c) {
  // Runs before the push, so the bracket is separated and indented as a value of the parent level.
  before_value();
  out_ += c;
  levels_.push_back(Level{false, c == '{'});
}

void Writer::close(char c) {
  bool had = levels_.back().has_value;
  // Popped before indenting, so the closing bracket lines up with the parent's depth. An empty
  // container skips the line break and stays {} or [] in pretty form too.
  levels_.pop_back();
  if (pretty_ && had) newline_indent();
  out_ += c;
}

void Writer::number(double d) {
  before_value();
  // JSON has no NaN or infinity; they are written as null.
  if (!std::isfinite(d)) {
    out_ += "null";
    return;
  }
  out_ += format_double(d);
}

void Writer::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: null(); return;
    case Json::value_t::boolean: boolean(v.get<bool>()); return;
    case Json::value_t::number_unsigned: number(v.get<uint64_t>()); return;
    case Json::value_t::number_integer: number(v.get<int64_t>()); return;
    case Json::value_t::number_float: number(v.get<double>()); return;
    case Json::value_t::string: string(v.get_ref<const std::string&>()); return;
    case Json::value_t::array:
      begin_array();
      for (const Json& item : v) value(item);
      end_array();
      return;
    case Json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(*it);
      }
      end_object();
      return;
    // A value without a JSON form becomes null here, which is why exactly_writable refuses it.
    default: null(); return;
  }
}

std::string canonical(const Json& value) {
  Writer w(false);
  w.value(value);
  return w.take();
}

namespace {

// Mirrors the substitutions Writer makes: null for a number that is not finite or a kind without
// JSON form, and U+FFFD for invalid UTF-8. A new substitution there needs a matching refusal here.
Status exactly_writable(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null:
    case Json::value_t::boolean:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_integer: return {};
    case Json::value_t::number_float:
      if (!std::isfinite(v.get<double>())) return Error("number is not finite");
      return {};
    case Json::value_t::string:
      if (!is_valid_utf8(v.get_ref<const std::string&>())) return Error("string is not valid UTF-8");
      return {};
    case Json::value_t::array:
      for (const Json& item : v) TOVIK_TRY(exactly_writable(item));
      return {};
    case Json::value_t::object:
      for (auto it = v.begin(); it != v.end(); ++it) {
        // Keys are repaired by append_quoted just as string values are, so they need the same
        // check.
        if (!is_valid_utf8(it.key())) return Error("string is not valid UTF-8");
        TOVIK_TRY(exactly_writable(*it));
      }
      return {};
    default: return Error("value has no JSON form");
  }
}

}  // namespace

Result<std::string> canonical_exact(const Json& value) {
  TOVIK_TRY(exactly_writable(value));
  return canonical(value);
}

std::string pretty(const Json& value) {
  Writer w(true);
  w.value(value);
  return w.take();
}

Result<std::string> path_to_json_text(std::string_view path_bytes) {
  // Fails where append_quoted would repair, since a path with replaced bytes would name a
  // different file. The result is neither quoted nor escaped.
  if (!is_valid_utf8(path_bytes)) return Error("path contains invalid UTF-8 characters");
  return std::string(path_bytes);
}

}  // namespace tovik::json
