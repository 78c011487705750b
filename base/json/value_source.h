// Pull reader over a parsed JSON value, the source of record readers that
// take a value already parsed (a reply, a cached catalogue, a policy).
// Same operations as TextSource. Errors carry no position; object members
// come in key order, each key once; an array longer than a record fails with
// "invalid length {n}, expected fewer elements in array".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::json {

// How a type error names a string found where another type belongs.
enum class FoundStrings {
  kQuoted,    // string "the text", as the platform's serializer writes it
  kKindOnly,  // string: for values that may hold secrets
};

class ValueSource {
 public:
  explicit ValueSource(const Json& value, FoundStrings found_strings = FoundStrings::kQuoted)
      : cur_(&value), found_strings_(found_strings) {}

  bool peek(Kind& kind);
  bool read_null() { return true; }
  bool read_bool(bool& out);
  bool read_number(Number& out);
  bool read_string(std::string& out);
  bool read_any(Json& out);
  bool skip_value() { return true; }

  bool invalid_type(std::string_view expected);
  bool invalid_value(const Number& found, std::string_view expected);
  bool fail(std::string message);

  bool begin_object();
  bool next_key(bool& has, std::string_view& key);
  bool begin_member_value() { return true; }
  bool end_object();
  bool fail_object(std::string message) { return fail(std::move(message)); }

  bool begin_array();
  bool next_element(bool& has);
  bool end_array();
  bool end_positional(uint64_t consumed);
  bool fail_array(std::string message) { return fail(std::move(message)); }

  // Room to reserve before reading the current array.
  uint64_t size_hint() const { return cur_->is_array() ? cur_->size() : 0; }

  bool finish() { return true; }
  Error take_error();

 private:
  struct Frame {
    const Json* container;
    Json::const_iterator next;
  };
  const Json* cur_;
  FoundStrings found_strings_;
  std::vector<Frame> frames_;
  std::optional<Error> error_;
};

}  // namespace tovik::json
