#include "protocol/control.h"

namespace tovik::protocol {

Result<ControlCommand> deserialize_control_command(std::string_view line) {
  return json::decode_tagged(line, kControlCommand);
}

json::Json error_reply(const Error& error) { return json::Json{{"error", error.message()}, {"ok", false}}; }

}  // namespace tovik::protocol
