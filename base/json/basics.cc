/*
 * Builds the texts that JSON errors are made of: a found value put into words, and the sentence
 * that sets it against what was expected. describe_value picks the wording by JSON type and hands
 * numbers and strings to describe_number and describe_string; such a description serves as the
 * `found` part of invalid_type and invalid_value. format_double lays out the digits itself, so
 * that a float always shows a fraction or an exponent and cannot be mistaken for an integer.
 */
#include "base/json/basics.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace tovik::json {

std::string format_double(double value) {
  std::string out;
  // signbit also catches -0.0, which a test for value < 0 would miss.
  if (std::signbit(value)) {
    out += '-';
    value = -value;
  }
  if (value == 0) return out + "0.0";

  // Shortest round-trip digits in scientific form: "d.ddde+XX".
  char buffer[64];
  // Without a precision argument to_chars gives the shortest digits that round-trip. That is at
  // most 17 digits plus point and exponent, so 64 bytes always suffice and ec needs no check.
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  (void)ec;
  std::string_view sci(buffer, static_cast<size_t>(end - buffer));
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  // from_chars accepts a minus sign but no plus, so the plus is stepped over.
  std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);

  // value = digits * 10^(k); kk = position of the decimal point.
  const int length = static_cast<int>(digits.size());
  // For 1234.5 the digits are 12345 and the exponent is 3, so kk = 4 and k = -1: the point falls
  // inside the digits.
  const int kk = exponent + 1;
  const int k = kk - length;
  // 1000 has the single digit 1, kk = 4 and k = 3, giving "1000.0". 1e16 has kk = 17 and takes the
  // exponent form.
  if (k >= 0 && kk <= 16) {
    out += digits;
    out.append(static_cast<size_t>(k), '0');
    out += ".0";
  } else if (kk > 0 && kk <= 16) {
    out += digits.substr(0, static_cast<size_t>(kk));
    out += '.';
    out += digits.substr(static_cast<size_t>(kk));
  } else if (kk > -5 && kk <= 0) {
    // 0.00001234 has kk = -4, so four zeros precede 1234. 0.000001 has kk = -5 and becomes "1e-6".
    out += "0.";
    out.append(static_cast<size_t>(-kk), '0');
    out += digits;
  } else {
    out += digits[0];
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    out += std::to_string(kk - 1);
  }
  return out;
}

std::string describe_number(const Number& number) {
  switch (number.type) {
    case Number::Type::Unsigned: return "integer `" + std::to_string(number.u) + "`";
    case Number::Type::Signed: return "integer `" + std::to_string(number.i) + "`";
    case Number::Type::Float: return "floating point `" + format_double(number.f) + "`";
  }
  return {};
}

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  for (size_t i = 0; i < text.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The named cases continue the for loop with the next byte; only default goes on to the range
    // checks below.
    switch (c) {
      case '"': out += "\\\""; continue;
      case '\\': out += "\\\\"; continue;
      case '\n': out += "\\n"; continue;
      case '\r': out += "\\r"; continue;
      case '\t': out += "\\t"; continue;
      case '\0': out += "\\0"; continue;
      default: break;
    }
    char hex[16];
    if (c < 0x20 || c == 0x7f) {
      std::snprintf(hex, sizeof hex, "\\u{%x}", c);
      out += hex;
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xa0) {
      // C1 control characters U+0080..U+009F.
      // The second byte of C2 80..C2 9F is the code point itself.
      std::snprintf(hex, sizeof hex, "\\u{%x}", static_cast<unsigned char>(text[i + 1]));
      out += hex;
      // The second byte is already part of the escape and must not be copied as well.
      ++i;
    } else {
      // Multi-byte UTF-8 characters other than C1 controls pass through here unchanged, byte by
      // byte.
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

std::string describe_value(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_unsigned: return describe_number({Number::Type::Unsigned, value.get<uint64_t>(), 0, 0});
    case Json::value_t::number_integer: {
      int64_t i = value.get<int64_t>();
      // A signed value that is not negative is passed on as Unsigned, which keeps the rule that
      // Number's Signed form is always negative.
      if (i >= 0) return describe_number({Number::Type::Unsigned, static_cast<uint64_t>(i), 0, 0});
      return describe_number({Number::Type::Signed, 0, i, 0});
    }
    case Json::value_t::number_float: return describe_number({Number::Type::Float, 0, 0, value.get<double>()});
    case Json::value_t::string: return describe_string(value.get_ref<const std::string&>());
    case Json::value_t::array: return "sequence";
    case Json::value_t::object: return "map";
    // Reached by the library's binary and discarded kinds, which have no JSON text form.
    default: return "unit value";
  }
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return "invalid type: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return "invalid value: " + std::string(found) + ", expected " + std::string(expected);
}

std::string invalid_length(uint64_t length, std::string_view expected) {
  return "invalid length " + std::to_string(length) + ", expected " + std::string(expected);
}

std::string missing_field(std::string_view name) { return "missing field `" + std::string(name) + "`"; }

std::string duplicate_field(std::string_view name) { return "duplicate field `" + std::string(name) + "`"; }

std::string elements_in_sequence(uint64_t count) {
  if (count == 1) return "1 element in sequence";
  return std::to_string(count) + " elements in sequence";
}

}  // namespace tovik::json
