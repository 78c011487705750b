// Names with a number in them, for tables of test data.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace tovik::test {

// prefix + n + suffix, built by appending: `"x" + std::to_string(n)` makes
// GCC 12 at -O3 report an overlapping copy that cannot happen (-Wrestrict).
inline std::string numbered(std::string_view prefix, uint64_t n, std::string_view suffix = {}) {
  std::string out(prefix);
  out += std::to_string(n);
  out += suffix;
  return out;
}

}  // namespace tovik::test
