/*
 * Ties each kind of line to its decoder: control requests pick a struct by their tag, while tool
 * lines have a fixed record type.
 */
#include "agent/protocol.h"

namespace tovik::agent {

Result<ControlCommand> deserialize_control_command(std::string_view line) {
  return json::decode_tagged(line, kControlCommand);
}

json::Json error_reply(const Error& error) { return json::Json{{"error", error.message()}, {"ok", false}}; }

Result<ToolHello> deserialize_tool_hello(std::string_view line) { return json::decode<ToolHello>(line); }

Result<ToolMessage> deserialize_tool_message(std::string_view line) { return json::decode<ToolMessage>(line); }

}  // namespace tovik::agent
