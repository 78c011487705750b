// Standard Base64 (RFC 4648 section 4) with padding, decoded strictly: only
// the alphabet and canonical "=" padding; white space, missing or surplus
// padding and non-zero bits after the last encoded byte are refused.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik {

std::string base64_encode(std::string_view bytes);

// Errors: "Invalid symbol {byte}, offset {offset}.", "Invalid input length: {n}",
// "Invalid padding", "Invalid last symbol {byte}, offset {offset}."
Result<std::string> base64_decode(std::string_view text);

}  // namespace tovik
