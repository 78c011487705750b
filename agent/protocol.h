// The agent's wire records: control requests on the control pipe and the
// lines a tool writes on its session pipe.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace tovik::agent {

// One shared component of a launch request.
struct ComponentLaunch {
  std::string component_id;
  std::string version;
  std::string path;  // the component's installed folder
  // A map, so each path appears once and iteration follows path order.
  std::map<std::string, std::string> files;  // relative path -> SHA-256 hex
};

// The overload is selected by type_identity alone, so the JSON code can ask for the layout without
// having an object.
constexpr auto json_record(std::type_identity<ComponentLaunch>) {
  using namespace json;
  return record<ComponentLaunch>("ComponentLaunch", field("component_id", &ComponentLaunch::component_id),
                                 field("version", &ComponentLaunch::version), field("path", &ComponentLaunch::path),
                                 field("files", &ComponentLaunch::files));
}

// Has no fields: the tag says everything, as with RunningStatus, UiClosed and Shutdown.
struct Ping {};
struct Launch {
  // ToolHello has a field of the same name, by which a tool's first line can be paired with the
  // launch that started it.
  std::string launch_id;
  std::string module_id;
  std::string version;
  std::string executable;
  // Plain text here: neither its length nor its hex digits are checked by the record.
  std::string executable_sha256;
  // The initializer serves objects built in code; the record below does not mark this field
  // kDefault, unlike `development`.
  bool single_instance = false;
  std::vector<ComponentLaunch> components;
  bool development = false;
  std::string data_directory;  // empty: not given
  std::string icon_path;       // empty: not given
};
struct ActivateExisting {
  std::string module_id;
};
struct RunningStatus {};
struct Stop {
  std::string module_id;
  // Not marked kDefault in the record either, so a sender should state the choice and not rely on
  // the false here.
  bool development_only = false;
};
struct UiClosed {};
struct Shutdown {};

using ControlCommand = std::variant<Ping, Launch, ActivateExisting, RunningStatus, Stop, UiClosed, Shutdown>;

// The control structs end their records with as_variant() because they are decoded as alternatives
// of ControlCommand. ComponentLaunch, ToolHello and ToolMessage are decoded on their own and go
// without it.
constexpr auto json_record(std::type_identity<Ping>) { return json::record<Ping>("ControlCommand::Ping").as_variant(); }
constexpr auto json_record(std::type_identity<Launch>) {
  using namespace json;
  // The four fields marked kDefault have a meaningful fallback: no components, not a development
  // launch, and empty paths that count as not given. The first six identify what to start and how,
  // and carry no such mark.
  return record<Launch>("ControlCommand::Launch", field("launch_id", &Launch::launch_id),
                        field("module_id", &Launch::module_id), field("version", &Launch::version),
                        field("executable", &Launch::executable),
                        field("executable_sha256", &Launch::executable_sha256),
                        field("single_instance", &Launch::single_instance),
                        field("components", &Launch::components, kDefault),
                        field("development", &Launch::development, kDefault),
                        field("data_directory", &Launch::data_directory, kDefault),
                        field("icon_path", &Launch::icon_path, kDefault))
      .as_variant();
}
constexpr auto json_record(std::type_identity<ActivateExisting>) {
  return json::record<ActivateExisting>("ControlCommand::ActivateExisting",
                                        json::field("module_id", &ActivateExisting::module_id))
      .as_variant();
}
constexpr auto json_record(std::type_identity<RunningStatus>) {
  return json::record<RunningStatus>("ControlCommand::RunningStatus").as_variant();
}
constexpr auto json_record(std::type_identity<Stop>) {
  using namespace json;
  return record<Stop>("ControlCommand::Stop", field("module_id", &Stop::module_id),
                      field("development_only", &Stop::development_only))
      .as_variant();
}
constexpr auto json_record(std::type_identity<UiClosed>) {
  return json::record<UiClosed>("ControlCommand::UiClosed").as_variant();
}
constexpr auto json_record(std::type_identity<Shutdown>) {
  return json::record<Shutdown>("ControlCommand::Shutdown").as_variant();
}

// The tags stand in the order of the alternatives in ControlCommand: "stop" is fifth, as Stop is.
// A new command needs its struct, its json_record, and its place in both lists at the same
// position; a swapped pair would turn one request into another.
inline constexpr json::Union<ControlCommand> kControlCommand{
    "ControlCommand",
    "type",
    {"ping", "launch", "activate_existing", "running_status", "stop", "ui_closed", "shutdown"},
};

// One request line, line feed included; the reader's message on failure.
Result<ControlCommand> deserialize_control_command(std::string_view line);

// The reply to a request that failed: {"error": its outermost message,
// "ok": false}.
json::Json error_reply(const Error& error);

// The first line a tool writes on its session pipe.
struct ToolHello {
  // An ordinary string to the decoder, like `protocol`: a line with an unexpected value can still
  // decode, so the receiver has to compare both.
  std::string type;
  std::string protocol;
  std::string module_id;
  std::string version;
  std::string launch_id;
  uint32_t pid = 0;
  // Optional because a tool may have no such pipe to name; test it before use.
  std::optional<std::string> activation_pipe;
};

constexpr auto json_record(std::type_identity<ToolHello>) {
  using namespace json;
  // No field is marked kDefault, not even the optional activation_pipe, in contrast to `event` of
  // ToolMessage.
  return record<ToolHello>("ToolHello", field("type", &ToolHello::type), field("protocol", &ToolHello::protocol),
                           field("module_id", &ToolHello::module_id), field("version", &ToolHello::version),
                           field("launch_id", &ToolHello::launch_id), field("pid", &ToolHello::pid),
                           field("activation_pipe", &ToolHello::activation_pipe));
}

// Every later line: an event, a heartbeat or the close.
struct ToolMessage {
  // Tells the kinds of line apart. All share this one struct and no union checks the value, so the
  // receiver must branch on it and cope with one it does not know.
  std::string type;
  // Decoding does not tie this or `event` to a particular `type`, so check that it is set before
  // reading it.
  std::optional<uint32_t> pid;
  // The optional lets a line without an event be told from one that has it; a heartbeat needs
  // none.
  std::optional<json::Json> event;
};

constexpr auto json_record(std::type_identity<ToolMessage>) {
  using namespace json;
  return record<ToolMessage>("ToolMessage", field("type", &ToolMessage::type), field("pid", &ToolMessage::pid),
                             field("event", &ToolMessage::event, kDefault));
}

// Nothing in the line selects the record, so the caller goes by position: this one for the first
// line of a session, deserialize_tool_message for those after it.
Result<ToolHello> deserialize_tool_hello(std::string_view line);
Result<ToolMessage> deserialize_tool_message(std::string_view line);

}  // namespace tovik::agent
