// Shared pieces of the strict JSON reader and the writers: value kinds,
// numbers as the reader keeps them, and the texts that describe a value in
// an error ("integer `5`", "string \"x\"", "map").
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::json {

// Values of "any JSON" members. std::map keeps object keys in byte order,
// which is the order every JSON object of the system is written in.
using Json = nlohmann::json;

enum class Kind { Null, Bool, Number, String, Array, Object };

struct Number {
  enum class Type { Unsigned, Signed, Float };
  Type type = Type::Unsigned;
  uint64_t u = 0;  // Unsigned
  int64_t i = 0;   // Signed: always negative
  double f = 0;    // Float
};

// Shortest text that reads back to the same double, with at least one
// fractional digit when written without exponent: 1000.0, 1.5, 1e300,
// 1.2345678901234568e20, -0.0. Not for NaN or infinity.
std::string format_double(double value);

// "integer `5`", "integer `-5`", "floating point `1.5`".
std::string describe_number(const Number& number);
// "string \"a\\\"b\"": the text quoted and escaped.
std::string describe_string(std::string_view text);
// The description of a parsed value, as the reader names what it found.
std::string describe_value(const Json& value);

std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
std::string invalid_length(uint64_t length, std::string_view expected);
std::string missing_field(std::string_view name);
std::string duplicate_field(std::string_view name);

// "1 element in sequence", "4 elements in sequence".
std::string elements_in_sequence(uint64_t count);

// Maximum nesting of arrays and objects, the outermost value counting as 1.
inline constexpr int kMaxDepth = 127;

}  // namespace tovik::json
