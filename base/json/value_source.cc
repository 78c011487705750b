/*
 * Walks an already parsed JSON tree with a cursor and a stack of frames. Stepping to a member or
 * element moves the cursor onto the child and the frame's iterator past it in one call, so the
 * read that follows works on that child. Closing a container pops its frame and puts the cursor
 * back on the container. The read calls do not check the kind themselves: the caller peeks first
 * and reads what it was told is there.
 */
#include "base/json/value_source.h"

namespace tovik::json {

bool ValueSource::peek(Kind& kind) {
  switch (cur_->type()) {
    case Json::value_t::null: kind = Kind::Null; return true;
    case Json::value_t::boolean: kind = Kind::Bool; return true;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float: kind = Kind::Number; return true;
    case Json::value_t::string: kind = Kind::String; return true;
    case Json::value_t::array: kind = Kind::Array; return true;
    case Json::value_t::object: kind = Kind::Object; return true;
    // A kind with no JSON text form, such as binary, ends here.
    default: return fail("unsupported JSON value");
  }
}

bool ValueSource::read_bool(bool& out) {
  out = cur_->get<bool>();
  return true;
}

bool ValueSource::read_number(Number& out) {
  switch (cur_->type()) {
    case Json::value_t::number_unsigned: out = {Number::Type::Unsigned, cur_->get<uint64_t>(), 0, 0}; return true;
    case Json::value_t::number_integer: {
      int64_t i = cur_->get<int64_t>();
      // Integers from zero up are reported as Unsigned however the tree stores them: a signed 5
      // gives {Unsigned, 5}, while -5 gives {Signed, 0, -5}. Consumers therefore meet Signed for
      // negative values only.
      if (i >= 0) {
        out = {Number::Type::Unsigned, static_cast<uint64_t>(i), 0, 0};
      } else {
        out = {Number::Type::Signed, 0, i, 0};
      }
      return true;
    }
    default: out = {Number::Type::Float, 0, 0, cur_->get<double>()}; return true;
  }
}

bool ValueSource::read_string(std::string& out) {
  out = cur_->get_ref<const std::string&>();
  return true;
}

bool ValueSource::read_any(Json& out) {
  out = *cur_;
  return true;
}

bool ValueSource::invalid_type(std::string_view expected) {
  // Strings alone are withheld; a number or boolean goes through describe_value in both modes.
  if (cur_->is_string() && found_strings_ == FoundStrings::kKindOnly)
    return fail(json::invalid_type("string", expected));
  return fail(json::invalid_type(describe_value(*cur_), expected));
}

bool ValueSource::invalid_value(const Number& found, std::string_view expected) {
  return fail(json::invalid_value(describe_number(found), expected));
}

bool ValueSource::fail(std::string message) {
  // A later failure still returns false but leaves the first message in place, so callers may fail
  // again while unwinding.
  if (!error_) error_.emplace(std::move(message));
  return false;
}

Error ValueSource::take_error() {
  if (!error_) return Error("JSON reader stopped without an error");
  Error e = std::move(*error_);
  // Cleared because moving from an optional leaves it engaged; a second call would otherwise
  // return the moved-from error.
  error_.reset();
  return e;
}

bool ValueSource::begin_object() {
  // The frame points into the caller's tree, which must outlive the reader and stay unchanged
  // while it is read.
  frames_.push_back({cur_, cur_->begin()});
  return true;
}

bool ValueSource::next_key(bool& has, std::string_view& key) {
  Frame& frame = frames_.back();
  if (frame.next == frame.container->end()) {
    has = false;
    return true;
  }
  // The view refers to the key stored in the tree, not to a copy.
  key = frame.next.key();
  cur_ = &*frame.next;
  ++frame.next;
  has = true;
  return true;
}

bool ValueSource::end_object() {
  // Without this the cursor would stay on the last child read.
  cur_ = frames_.back().container;
  frames_.pop_back();
  return true;
}

bool ValueSource::begin_array() {
  frames_.push_back({cur_, cur_->begin()});
  return true;
}

bool ValueSource::next_element(bool& has) {
  Frame& frame = frames_.back();
  if (frame.next == frame.container->end()) {
    has = false;
    return true;
  }
  cur_ = &*frame.next;
  ++frame.next;
  has = true;
  return true;
}

bool ValueSource::end_array() { return end_object(); }

bool ValueSource::end_positional(uint64_t) {
  const Frame& frame = frames_.back();
  // The iterator shows what is left, so the consumed count is not needed. A three-element array
  // read as a record of two stops here with length 3, the full size and not the excess.
  if (frame.next != frame.container->end()) {
    return fail(invalid_length(frame.container->size(), "fewer elements in array"));
  }
  return end_array();
}

}  // namespace tovik::json
