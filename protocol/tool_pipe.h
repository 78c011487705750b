// The lines a tool and the agent exchange on the tool's session pipe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::protocol {

inline constexpr std::string_view kToolPipePrefix = "\\\\.\\pipe\\TovikPellacor.Tool.";
inline constexpr std::string_view kToolProtocol = "tovik-agent/1";

// The first line a tool writes on its session pipe.
struct ToolHello {
  std::string type;
  std::string protocol;
  std::string module_id;
  std::string version;
  std::string launch_id;
  uint32_t pid = 0;
  std::optional<std::string> activation_pipe;
};

constexpr auto json_record(std::type_identity<ToolHello>) {
  using namespace json;
  return record<ToolHello>("ToolHello", field("type", &ToolHello::type), field("protocol", &ToolHello::protocol),
                           field("module_id", &ToolHello::module_id), field("version", &ToolHello::version),
                           field("launch_id", &ToolHello::launch_id), field("pid", &ToolHello::pid),
                           field("activation_pipe", &ToolHello::activation_pipe))
      .positional();
}

// Every later line: an event, a heartbeat or the close.
struct ToolMessage {
  std::string type;
  std::optional<uint32_t> pid;
  std::optional<json::Json> event;
};

constexpr auto json_record(std::type_identity<ToolMessage>) {
  using namespace json;
  return record<ToolMessage>("ToolMessage", field("type", &ToolMessage::type), field("pid", &ToolMessage::pid),
                             field("event", &ToolMessage::event, kDefault))
      .positional();
}

}  // namespace tovik::protocol
