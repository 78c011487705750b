// JSON texts that tests build by the length.
#pragma once

#include <string>

namespace tovik::test {

// "[[...]]": `depth` arrays, each inside the one before.
inline std::string nested_arrays(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

}  // namespace tovik::test
