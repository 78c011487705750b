/*
 * Holds the parts of the record reader that need no templates: the wording of its errors, the
 * parser for untyped JSON, and the first pass over a tagged request. That pass walks the whole
 * value but interprets only the tag, and reports which alternative it names and whether the array
 * form was used. decode_tagged then rewinds the source and reads the members on that basis. The
 * detail functions return false on failure, and the entry point collects the error from the source
 * with take_error.
 */
#include "base/json/record.h"

namespace tovik::json {

std::string record_expected(std::string_view name, bool variant) {
  return std::string(variant ? "struct variant " : "struct ") + std::string(name);
}

// One member of a plain record X reads "struct X with 1 element"; two read "with 2 elements".
std::string record_expected_length(std::string_view name, bool variant, size_t members) {
  return record_expected(name, variant) + " with " + std::to_string(members) +
         (members == 1 ? " element" : " elements");
}

std::string unknown_variant(std::string_view tag, const std::string_view* tags, size_t count) {
  // Appended piece by piece: `"x" + string` makes GCC 12 at -O3 warn about
  // an overlapping copy that cannot happen (-Wrestrict).
  std::string out = "unknown variant `";
  out += tag;
  out += "`, expected ";
  const auto quoted = [&out](std::string_view name) {
    out += '`';
    out += name;
    out += '`';
  };
  if (count == 0) {
    out += "there are no variants";
  } else if (count == 1) {
    quoted(tags[0]);
  } else if (count == 2) {
    quoted(tags[0]);
    out += " or ";
    quoted(tags[1]);
  } else {
    out += "one of ";
    for (size_t i = 0; i < count; ++i) {
      if (i) out += ", ";
      quoted(tags[i]);
    }
  }
  return out;
}

Result<Json> parse(std::string_view text) {
  TextSource src(text);
  Json out;
  // finish comes after the value, so that text left behind it fails the parse too.
  if (!src.read_any(out) || !src.finish()) return src.take_error();
  return out;
}

namespace detail {

bool read_tag(TextSource& src, const std::string_view* tags, size_t count, size_t& index) {
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind != Kind::String) return src.invalid_type("variant identifier");
  std::string tag;
  if (!src.read_string(tag)) return false;
  // Tags match byte for byte, so case counts. index is written only on a match.
  for (size_t i = 0; i < count; ++i) {
    if (tags[i] == tag) {
      index = i;
      return true;
    }
  }
  return src.fail(unknown_variant(tag, tags, count));
}

bool scan_tagged(TextSource& src, std::string_view name, std::string_view tag_key, const std::string_view* tags,
                 size_t count, bool positional, size_t& index, bool& array_form) {
  const std::string expected = "internally tagged enum " + std::string(name);
  Kind kind;
  if (!src.peek(kind)) return false;
  if (kind == Kind::Object) {
    array_form = false;
    if (!src.begin_object()) return false;
    bool seen = false;
    for (;;) {
      bool has = false;
      std::string_view key;
      if (!src.next_key(has, key)) return false;
      if (!has) break;
      if (key == tag_key) {
        // Fails before the second value is read, so a later tag cannot replace the first.
        if (seen) return src.fail_object(duplicate_field(tag_key));
        seen = true;
        if (!src.begin_member_value() || !read_tag(src, tags, count, index)) return false;
      } else {
        // The tag may come after other members, as in {"id":1,"type":"x"}, so these are only
        // scanned here; the second pass checks them against the chosen record.
        if (!src.begin_member_value() || !src.scan_value()) return false;
      }
    }
    if (!seen) return src.fail_object(missing_field(tag_key));
    return src.end_object();
  }
  // Without `positional` an array falls through to the type error at the end.
  if (kind == Kind::Array && positional) {
    array_form = true;
    if (!src.begin_array()) return false;
    bool has = false;
    if (!src.next_element(has)) return false;
    if (!has) return src.fail_array(missing_field(tag_key));
    // In the array form the tag has no key and must be the first element.
    if (!read_tag(src, tags, count, index)) return false;
    for (;;) {
      if (!src.next_element(has)) return false;
      if (!has) break;
      // The number and types of these elements are left to the second pass, which skips the tag.
      if (!src.scan_value()) return false;
    }
    return src.end_array();
  }
  return src.invalid_type(expected);
}

}  // namespace detail
}  // namespace tovik::json
