// What the running system calls itself: the word that identifies it in a
// device fingerprint ("windows" there, "linux" here) and the host name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tovik::platform {

std::string_view system_word();

// None when the system cannot tell.
std::optional<std::string> host_name();

}  // namespace tovik::platform
