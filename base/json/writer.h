// JSON writers: compact and pretty text of values, and of declared records in
// their field order.
//
// Strings: `"` and backslash escaped, \b \t \n \f \r, other control
// characters as \u00xx (lowercase), everything else (0x7F and non-ASCII
// included) as UTF-8; a string that is not valid UTF-8 is written with its
// invalid sequences replaced by U+FFFD. Numbers: integers in decimal, other
// numbers in the shortest form that reads back (format_double).
// Objects held as Json are written with their keys in ascending byte order,
// which makes the compact form the canonical text of signed manifests.
// Pretty form: two-space indentation, "key": value, no final line feed.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::json {

class Writer {
 public:
  explicit Writer(bool pretty = false) : pretty_(pretty) {}

  void null() {
    before_value();
    out_ += "null";
  }
  void boolean(bool b) {
    before_value();
    out_ += b ? "true" : "false";
  }
  void number(uint64_t n) {
    before_value();
    out_ += std::to_string(n);
  }
  void number(int64_t n) {
    before_value();
    out_ += std::to_string(n);
  }
  void number(double d);
  void string(std::string_view text) {
    before_value();
    append_quoted(out_, text);
  }
  void value(const Json& v);

  void begin_object() { open('{'); }
  void key(std::string_view name);
  void end_object() { close('}'); }
  void begin_array() { open('['); }
  void end_array() { close(']'); }

  const std::string& text() const { return out_; }
  std::string take() { return std::move(out_); }

  static void append_quoted(std::string& out, std::string_view text);

 private:
  void open(char c);
  void close(char c);
  void before_value();
  void newline_indent();

  bool pretty_;
  std::string out_;
  struct Level {
    bool has_value = false;
    bool object = false;
  };
  std::vector<Level> levels_;
  bool after_key_ = false;
};

// Compact canonical text: members of every object in ascending byte order.
std::string canonical(const Json& value);
// The same for a text that must stand for the value exactly (the signed
// form of a manifest): fails where `canonical` would have to change the
// value to write it, naming what it met: "string is not valid UTF-8",
// "number is not finite", "value has no JSON form" (binary). A parsed
// value never fails.
Result<std::string> canonical_exact(const Json& value);
// Two-space-indented text of a value, keys in byte order.
std::string pretty(const Json& value);
// "path contains invalid UTF-8 characters" when the path is not valid text.
Result<std::string> path_to_json_text(std::string_view path_bytes);

// --- values of declared types ---
//
// One overload per member type, found by argument-dependent lookup like the
// readers' decode_into: a member type of its own adds
// `void encode(json::Writer&, const T&)` beside it.

inline void encode(Writer& w, const std::string& v) { w.string(v); }
inline void encode(Writer& w, bool v) { w.boolean(v); }
// A literal would otherwise be written as the boolean true.
void encode(Writer& w, const char* v) = delete;
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) void encode(Writer& w, I v) {
  if constexpr (std::is_unsigned_v<I>) {
    w.number(static_cast<uint64_t>(v));
  } else {
    w.number(static_cast<int64_t>(v));
  }
}
inline void encode(Writer& w, double v) { w.number(v); }
inline void encode(Writer& w, const Json& v) { w.value(v); }

template <class U>
void encode(Writer& w, const std::optional<U>& v) {
  if (v) {
    encode(w, *v);
  } else {
    w.null();
  }
}

template <class U>
void encode(Writer& w, const std::vector<U>& v) {
  w.begin_array();
  for (const auto& item : v) encode(w, item);
  w.end_array();
}

template <class U>
void encode(Writer& w, const std::map<std::string, U>& v) {
  w.begin_object();
  for (const auto& [k, item] : v) {
    w.key(k);
    encode(w, item);
  }
  w.end_object();
}

namespace detail {

template <class T, class Desc, size_t... I>
void encode_fields([[maybe_unused]] Writer& w, [[maybe_unused]] const T& rec, [[maybe_unused]] const Desc& desc,
                   std::index_sequence<I...>) {
  ((w.key(std::get<I>(desc.fields).name), encode(w, rec.*(std::get<I>(desc.fields).member))), ...);
}

}  // namespace detail

// A record as an object with every member in field order.
template <Record T>
void encode(Writer& w, const T& v) {
  constexpr auto desc = json_record(std::type_identity<T>{});
  w.begin_object();
  detail::encode_fields(w, v, desc, std::make_index_sequence<decltype(desc)::size()>{});
  w.end_object();
}

// A record (or list of records) as compact JSON, members in field order.
template <class T>
std::string write(const T& v) {
  Writer w(false);
  encode(w, v);
  return w.take();
}

// The same, pretty-printed.
template <class T>
std::string write_pretty(const T& v) {
  Writer w(true);
  encode(w, v);
  return w.take();
}

}  // namespace tovik::json
