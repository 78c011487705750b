// Strict readers for declared records.
//
// A record is declared once, next to its struct, by a function found
// through argument-dependent lookup:
//
//   struct ToolHello { std::string type; ...; std::optional<std::string> activation_pipe; };
//   constexpr auto json_record(std::type_identity<ToolHello>) {
//     using namespace tovik::json;
//     return record<ToolHello>("ToolHello",
//         field("type", &ToolHello::type), ...,
//         field("activation_pipe", &ToolHello::activation_pipe)).positional();
//   }
//
// and read from text with decode<ToolHello>(line) or from a parsed value
// with decode_value<ToolHello>(value). The rules, the same for every record:
//  - object form: keys matched byte for byte; unknown keys skipped with
//    their values; a known key given twice fails before its value is read;
//    at the end the first missing required member, in field order, fails;
//  - positional form (an array of the members in field order) only for a
//    record declared positional() (the agent's wire records); members
//    declared with named_field() belong to the object form alone: the
//    positional form neither reads nor counts them;
//  - a member's JSON type must match exactly: no conversions, integers
//    within their width, numbers with a fraction or exponent are no integers;
//  - std::optional members read null or absence as none; they may be left
//    out of the object form but not of the positional form;
//  - kDefault members may be left out of either form and keep the value the
//    struct initialises them with; null is refused unless kNullAsDefault;
//  - Json members take any value, null included.
//
// A member type of its own gets its JSON form from two functions beside it,
// found the same way: `template <class Src> bool decode_into(Src&, T&)`
// (reading through the source's operations below) and
// `void encode(json::Writer&, const T&)` (base/json/writer.h).
//
// A tagged union (a request whose member "type" names the alternative) is
// a std::variant of records each declared with variant("tag"), read with
// decode_tagged.
#pragma once

#include <array>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/text_source.h"
#include "base/json/value_source.h"

namespace tovik::json {

enum FieldFlags : unsigned {
  kRequired = 0,
  // May be absent in either form; keeps the struct's own initial value.
  kDefault = 1u << 0,
  // null reads like absence (with kDefault) instead of failing.
  kNullAsDefault = 1u << 1,
};

template <class T, class M, bool kPositional = true>
struct Field {
  static constexpr bool in_positional_form = kPositional;
  std::string_view name;
  M T::*member;
  unsigned flags;
};

template <class T, class M>
constexpr Field<T, M> field(std::string_view name, M T::*member, unsigned flags = kRequired) {
  return {name, member, flags};
}

// A member of the object form only; it follows every field().
template <class T, class M>
constexpr Field<T, M, false> named_field(std::string_view name, M T::*member, unsigned flags = kRequired) {
  return {name, member, flags};
}

template <class T, class... Fs>
struct RecordDesc {
  std::string_view name;
  bool is_variant = false;          // "struct variant X::Y" rather than "struct X"
  bool accepts_positional = false;  // the array form is accepted
  std::string_view tag;             // of a union's alternative
  std::tuple<Fs...> fields;

  // Accepts the array form too (the agent's wire records).
  constexpr RecordDesc positional() const {
    RecordDesc copy = *this;
    copy.accepts_positional = true;
    return copy;
  }
  // An alternative of a tagged union, named by `tag` in the union's tag
  // member.
  constexpr RecordDesc variant(std::string_view tag_value) const {
    RecordDesc copy = *this;
    copy.is_variant = true;
    copy.tag = tag_value;
    return copy;
  }
  static constexpr size_t size() { return sizeof...(Fs); }
  // The members of the positional form: the fields before the first
  // named_field().
  static constexpr size_t positional_size() { return (size_t{0} + ... + (Fs::in_positional_form ? 1 : 0)); }
};

template <class... Fs>
constexpr bool named_fields_last() {
  bool named_seen = false;
  bool ordered = true;
  ((named_seen = named_seen || !Fs::in_positional_form,
    ordered = ordered && (Fs::in_positional_form ? !named_seen : true)),
   ...);
  return ordered;
}

template <class T, class... Fs>
constexpr RecordDesc<T, Fs...> record(std::string_view name, Fs... fields) {
  static_assert(sizeof...(Fs) <= 64, "a record has at most 64 members");
  static_assert(named_fields_last<Fs...>(), "named_field() members follow every field()");
  return RecordDesc<T, Fs...>{name, false, false, {}, std::tuple<Fs...>{fields...}};
}

template <class T>
concept Record = requires {
  json_record(std::type_identity<T>{});
};

template <class T>
struct IsOptional : std::false_type {};
template <class U>
struct IsOptional<std::optional<U>> : std::true_type {};

template <class I>
constexpr std::string_view integer_name() {
  if constexpr (std::is_same_v<I, uint8_t>) return "u8";
  else if constexpr (std::is_same_v<I, uint16_t>) return "u16";
  else if constexpr (std::is_same_v<I, uint32_t>) return "u32";
  else if constexpr (std::is_same_v<I, uint64_t>) return "u64";
  else if constexpr (std::is_same_v<I, int8_t>) return "i8";
  else if constexpr (std::is_same_v<I, int16_t>) return "i16";
  else if constexpr (std::is_same_v<I, int32_t>) return "i32";
  else return "i64";
}

std::string record_expected(std::string_view name, bool variant);
std::string record_expected_length(std::string_view name, bool variant, size_t members);
std::string unknown_variant(std::string_view tag, const std::string_view* tags, size_t count);

// --- decoding one value of a member type ---

template <class Src>
bool decode_into(Src& src, std::string& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::String) return src.invalid_type("a string");
  return src.read_string(out);
}

template <class Src>
bool decode_into(Src& src, bool& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::Bool) return src.invalid_type("a boolean");
  return src.read_bool(out);
}

template <class Src, class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool>) bool decode_into(Src& src, I& out) {
  constexpr std::string_view name = integer_name<I>();
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::Number) return src.invalid_type(name);
  Number n;
  if (!src.read_number(n)) return false;
  switch (n.type) {
    case Number::Type::Unsigned:
      if (n.u > static_cast<uint64_t>(std::numeric_limits<I>::max())) return src.invalid_value(n, name);
      out = static_cast<I>(n.u);
      return true;
    case Number::Type::Signed:
      if constexpr (std::is_unsigned_v<I>) {
        return src.invalid_value(n, name);
      } else {
        if (n.i < static_cast<int64_t>(std::numeric_limits<I>::min())) return src.invalid_value(n, name);
        out = static_cast<I>(n.i);
        return true;
      }
    case Number::Type::Float: return src.fail(json::invalid_type(describe_number(n), name));
  }
  return false;
}

template <class Src>
bool decode_into(Src& src, double& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::Number) return src.invalid_type("f64");
  Number n;
  if (!src.read_number(n)) return false;
  out = n.type == Number::Type::Unsigned ? static_cast<double>(n.u)
        : n.type == Number::Type::Signed ? static_cast<double>(n.i)
                                         : n.f;
  return true;
}

template <class Src>
bool decode_into(Src& src, Json& out) {
  return src.read_any(out);
}

template <class Src, class U>
bool decode_into(Src& src, std::optional<U>& out);
template <class Src, class U>
bool decode_into(Src& src, std::vector<U>& out);
template <class Src, class U>
bool decode_into(Src& src, std::map<std::string, U>& out);
template <class Src, Record T>
bool decode_into(Src& src, T& out);

template <class Src, class U>
bool decode_into(Src& src, std::optional<U>& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind == Kind::Null) {
    out.reset();
    return src.read_null();
  }
  out.emplace();
  return decode_into(src, *out);
}

template <class Src, class U>
bool decode_into(Src& src, std::vector<U>& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::Array) return src.invalid_type("a sequence");
  // Never more room ahead than 4096 elements, whatever the input claims.
  out.clear();
  out.reserve(static_cast<size_t>(std::min<uint64_t>(src.size_hint(), 4096)));
  if (!src.begin_array()) return false;
  for (;;) {
    bool has = false;
    if (!src.next_element(has)) return false;
    if (!has) break;
    out.emplace_back();
    if (!decode_into(src, out.back())) return false;
  }
  return src.end_array();
}

template <class Src, class U>
bool decode_into(Src& src, std::map<std::string, U>& out) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::Object) return src.invalid_type("a map");
  out.clear();
  if (!src.begin_object()) return false;
  for (;;) {
    bool has = false;
    std::string_view key_view;
    if (!src.next_key(has, key_view)) return false;
    if (!has) break;
    std::string key(key_view);
    if (!src.begin_member_value()) return false;
    U value{};
    if (!decode_into(src, value)) return false;
    out.insert_or_assign(std::move(key), std::move(value));  // a repeated key keeps its last value
  }
  return src.end_object();
}

// --- records ---

namespace detail {

template <class Src, class M>
bool decode_member(Src& src, M& member, unsigned flags) {
  if (flags & kNullAsDefault) {
    Kind kind;
    if (!src.peek(kind)) return false;
    if (kind == Kind::Null) return src.read_null();
  }
  return decode_into(src, member);
}

template <class T, class Src, class Desc, size_t... I>
bool decode_field([[maybe_unused]] Src& src, [[maybe_unused]] T& out, [[maybe_unused]] const Desc& desc,
                  [[maybe_unused]] size_t index, std::index_sequence<I...>) {
  bool ok = true;
  (void)((index == I
              ? (ok = decode_member(src, out.*(std::get<I>(desc.fields).member), std::get<I>(desc.fields).flags), true)
              : false) ||
         ...);
  return ok;
}

template <class Desc, size_t... I>
int find_field([[maybe_unused]] const Desc& desc, [[maybe_unused]] std::string_view key, std::index_sequence<I...>) {
  int found = -1;
  (void)((std::get<I>(desc.fields).name == key ? (found = static_cast<int>(I), true) : false) || ...);
  return found;
}

// Whether the member may be left out of the object form.
template <class T, class M, bool P>
constexpr bool optional_member(const Field<T, M, P>& f) {
  return IsOptional<M>::value || (f.flags & kDefault);
}

template <class Desc, size_t... I>
int first_missing([[maybe_unused]] const Desc& desc, [[maybe_unused]] uint64_t seen, std::index_sequence<I...>) {
  int missing = -1;
  (void)((!(seen & (uint64_t{1} << I)) && !optional_member(std::get<I>(desc.fields))
              ? (missing = static_cast<int>(I), true)
              : false) ||
         ...);
  return missing;
}

template <class Desc, size_t... I>
std::string_view field_name([[maybe_unused]] const Desc& desc, [[maybe_unused]] size_t index,
                            std::index_sequence<I...>) {
  std::string_view name;
  (void)((index == I ? (name = std::get<I>(desc.fields).name, true) : false) || ...);
  return name;
}

template <class Desc, size_t... I>
unsigned field_flags([[maybe_unused]] const Desc& desc, [[maybe_unused]] size_t index, std::index_sequence<I...>) {
  unsigned flags = 0;
  (void)((index == I ? (flags = std::get<I>(desc.fields).flags, true) : false) || ...);
  return flags;
}

}  // namespace detail

// Reads a record; with `skip_leading` the first element of the positional
// form is passed over (the tag of a tagged request).
template <class T, class Src, class Desc>
bool decode_record_as(Src& src, T& out, const Desc& desc, size_t skip_leading = 0) {
  constexpr size_t n = Desc::size();
  constexpr size_t n_positional = Desc::positional_size();
  using Seq = std::make_index_sequence<n>;
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind == Kind::Object) {
    if (!src.begin_object()) return false;
    uint64_t seen = 0;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!src.next_key(has, key)) return false;
      if (!has) break;
      int index = detail::find_field(desc, key, Seq{});
      if (index < 0) {
        if (!src.begin_member_value() || !src.skip_value()) return false;
        continue;
      }
      uint64_t bit = uint64_t{1} << index;
      if (seen & bit) return src.fail_object(duplicate_field(key));
      seen |= bit;
      if (!src.begin_member_value()) return false;
      if (!detail::decode_field(src, out, desc, static_cast<size_t>(index), Seq{})) return false;
    }
    int missing = detail::first_missing(desc, seen, Seq{});
    if (missing >= 0)
      return src.fail_object(missing_field(detail::field_name(desc, static_cast<size_t>(missing), Seq{})));
    return src.end_object();
  }
  if (kind == Kind::Array && desc.accepts_positional) {
    if (!src.begin_array()) return false;
    for (size_t s = 0; s < skip_leading; ++s) {
      bool has = false;
      if (!src.next_element(has)) return false;
      if (has && !src.skip_value()) return false;
    }
    size_t consumed = 0;
    for (; consumed < n_positional; ++consumed) {
      bool has = false;
      if (!src.next_element(has)) return false;
      if (!has) {
        if (detail::field_flags(desc, consumed, Seq{}) & kDefault) break;
        return src.fail_array(
            invalid_length(consumed, record_expected_length(desc.name, desc.is_variant, n_positional)));
      }
      if (!detail::decode_field(src, out, desc, consumed, Seq{})) return false;
    }
    return src.end_positional(consumed);
  }
  return src.invalid_type(record_expected(desc.name, desc.is_variant));
}

template <class Src, Record T>
bool decode_into(Src& src, T& out) {
  return decode_record_as(src, out, json_record(std::type_identity<T>{}));
}

// --- entry points ---

// One value of type T filling the whole text (white space around it).
template <class T>
Result<T> decode(std::string_view text) {
  TextSource src(text);
  T out{};
  if (!decode_into(src, out) || !src.finish()) return src.take_error();
  return out;
}

// A value of type T from a parsed JSON value. With FoundStrings::kKindOnly
// a string of the wrong type is named without its text.
template <class T>
Result<T> decode_value(const Json& value, FoundStrings found_strings = FoundStrings::kQuoted) {
  ValueSource src(value, found_strings);
  T out{};
  if (!decode_into(src, out)) return src.take_error();
  return out;
}

// --- members one by one (command arguments) ---

// The member decode_members could not take: its key, and the reader's
// error (none when a required member is absent).
struct MemberFailure {
  std::string key;
  std::optional<Error> error;
};

namespace detail {

template <class T, class M, bool P>
std::optional<MemberFailure> decode_named_member(const Json& object, T& out, const Field<T, M, P>& f,
                                                 FoundStrings found_strings) {
  const Json* value = nullptr;
  if (object.is_object()) {
    const auto it = object.find(f.name);
    if (it != object.end()) value = &*it;
  }
  if (!value) {
    if (optional_member(f)) return std::nullopt;
    return MemberFailure{std::string(f.name), std::nullopt};
  }
  ValueSource src(*value, found_strings);
  if (!decode_member(src, out.*(f.member), f.flags)) return MemberFailure{std::string(f.name), src.take_error()};
  return std::nullopt;
}

template <class T, class Desc, size_t... I>
std::optional<MemberFailure> decode_members_at([[maybe_unused]] const Json& object, [[maybe_unused]] T& out,
                                               [[maybe_unused]] const Desc& desc,
                                               [[maybe_unused]] FoundStrings found_strings, std::index_sequence<I...>) {
  std::optional<MemberFailure> failure;
  (void)((failure = decode_named_member(object, out, std::get<I>(desc.fields), found_strings), !failure) && ...);
  return failure;
}

}  // namespace detail

// Reads a record's members from an object one at a time, in field order,
// each by its key, and stops at the first that fails: the way a call's
// arguments are read, where the error names the argument. The record's own
// rules apply to each member (optional members may be absent or null); a
// value that is not an object has no members, and members of other names
// are not looked at.
template <Record T>
std::optional<MemberFailure> decode_members(const Json& object, T& out,
                                            FoundStrings found_strings = FoundStrings::kQuoted) {
  constexpr auto desc = json_record(std::type_identity<T>{});
  return detail::decode_members_at(object, out, desc, found_strings,
                                   std::make_index_sequence<decltype(desc)::size()>{});
}

// Any JSON value, by the same rules: nesting limited, a repeated key keeps
// its last value, integers kept apart from other numbers.
Result<Json> parse(std::string_view text);

// --- tagged unions: the tag in a member beside the variant's members ---

template <class V>
struct Union;

namespace detail {

template <size_t N>
constexpr bool tags_distinct(const std::array<std::string_view, N>& tags) {
  for (size_t i = 0; i < N; ++i) {
    if (tags[i].empty()) return false;
    for (size_t j = 0; j < i; ++j) {
      if (tags[i] == tags[j]) return false;
    }
  }
  return true;
}

}  // namespace detail

// The union of the records Alts..., each declared with variant("tag"). Its
// alternatives' tags come from their own declarations, so the order of the
// variant cannot pair a tag with the wrong record. The array form
// [tag, members...] is accepted when every alternative is positional().
template <class... Alts>
struct Union<std::variant<Alts...>> {
  std::string_view name;  // "ControlCommand"
  std::string_view tag_key;

  static constexpr std::array<std::string_view, sizeof...(Alts)> tags{json_record(std::type_identity<Alts>{}).tag...};
  static constexpr bool positional = (json_record(std::type_identity<Alts>{}).accepts_positional && ...);
  static_assert((json_record(std::type_identity<Alts>{}).is_variant && ...),
                "every alternative is declared with variant(\"tag\")");
  static_assert(detail::tags_distinct(tags), "each alternative has a tag of its own");
};

namespace detail {

template <class V, size_t I>
bool decode_alternative(TextSource& src, V& out, size_t skip) {
  using Alt = std::variant_alternative_t<I, V>;
  Alt alt{};
  if (!decode_record_as(src, alt, json_record(std::type_identity<Alt>{}), skip)) return false;
  out = std::move(alt);
  return true;
}

template <class V, size_t... I>
bool decode_alternative_at(TextSource& src, V& out, size_t index, size_t skip, std::index_sequence<I...>) {
  bool ok = false;
  (void)((index == I ? (ok = decode_alternative<V, I>(src, out, skip), true) : false) || ...);
  return ok;
}

// Reads the tag's value; index = the variant it names.
bool read_tag(TextSource& src, std::string_view const* tags, size_t count, size_t& index);

// First pass over a tagged request: the whole value with nesting counted and
// the tag checked as soon as it is read. Gives the variant's index.
bool scan_tagged(TextSource& src, std::string_view name, std::string_view tag_key, const std::string_view* tags,
                 size_t count, bool positional, size_t& index, bool& array_form);

}  // namespace detail

// Reads a tagged request: syntax, nesting and the tag first (with
// positions), then the variant's members from the buffered request (without
// positions), then the trailing white space.
template <class V>
Result<V> decode_tagged(std::string_view text, const Union<V>& desc) {
  TextSource src(text);
  size_t index = 0;
  bool array_form = false;
  if (!detail::scan_tagged(src, desc.name, desc.tag_key, desc.tags.data(), desc.tags.size(), desc.positional, index,
                           array_form)) {
    return src.take_error();
  }
  const size_t end = src.offset();
  src.rewind(0);
  src.set_positions(false);
  V out;
  if (!detail::decode_alternative_at(src, out, index, array_form ? 1 : 0,
                                     std::make_index_sequence<std::variant_size_v<V>>{})) {
    return src.take_error();
  }
  src.rewind(end);
  src.set_positions(true);
  if (!src.finish()) return src.take_error();
  return out;
}

}  // namespace tovik::json
