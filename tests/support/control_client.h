// The client side of the agent's control pipe, for tests and benchmarks.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::test {

// One exchange as the desktop makes it: connects, writes `request` as
// given, ends the writing side and reads until the agent closes the
// connection.
Result<std::string> control_exchange(std::string_view request);

}  // namespace tovik::test
