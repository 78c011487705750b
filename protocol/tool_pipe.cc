/*
 * Parses a tool's session lines into structs through their JSON records, returning failures as
 * errors.
 */
#include "protocol/tool_pipe.h"

namespace tovik::protocol {

Result<ToolHello> deserialize_tool_hello(std::string_view line) { return json::decode<ToolHello>(line); }

Result<ToolMessage> deserialize_tool_message(std::string_view line) { return json::decode<ToolMessage>(line); }

}  // namespace tovik::protocol
