#include "agent/protocol.h"

namespace tovik::agent {

Result<ControlCommand> deserialize_control_command(std::string_view line) {
  return json::decode_tagged(line, kControlCommand);
}

Result<ToolHello> deserialize_tool_hello(std::string_view line) { return json::decode<ToolHello>(line); }

Result<ToolMessage> deserialize_tool_message(std::string_view line) { return json::decode<ToolMessage>(line); }

}  // namespace tovik::agent
