// Random UUIDs, version 4.
#pragma once

#include <string>

namespace tovik {

// "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx", lowercase.
std::string uuid_v4();
// The same 32 lowercase hexadecimal digits without hyphens.
std::string uuid_v4_simple();

}  // namespace tovik
