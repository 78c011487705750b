/*
 * Supplies a fixed system word and the host name.
 */
#include "platform/system_info.h"

#include <limits.h>
#include <unistd.h>

namespace tovik::platform {

std::string_view system_word() { return "linux"; }

std::optional<std::string> host_name() {
  char name[HOST_NAME_MAX + 1] = {0};
  // The last byte stays zero, so the name is always terminated.
  if (gethostname(name, sizeof name - 1) != 0) return std::nullopt;
  return std::string(name);
}

}  // namespace tovik::platform
