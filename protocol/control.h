// The agent's control pipe: its name, the requests the desktop sends on it
// and the reply to a request that failed.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"
#include "protocol/diagnostics_policy.h"

namespace tovik::protocol {

inline constexpr std::string_view kControlPipeName = "\\\\.\\pipe\\TovikPellacor.Agent.v1";

// One shared component of a launch request.
struct ComponentLaunch {
  std::string component_id;
  std::string version;
  std::string path;                          // the component's installed folder
  std::map<std::string, std::string> files;  // relative path -> SHA-256 hex
};

constexpr auto json_record(std::type_identity<ComponentLaunch>) {
  using namespace json;
  return record<ComponentLaunch>("ComponentLaunch", field("component_id", &ComponentLaunch::component_id),
                                 field("version", &ComponentLaunch::version), field("path", &ComponentLaunch::path),
                                 field("files", &ComponentLaunch::files))
      .positional();
}

struct Ping {};
struct Launch {
  std::string launch_id;
  std::string module_id;
  std::string version;
  std::string executable;
  std::string executable_sha256;
  bool single_instance = false;
  std::vector<ComponentLaunch> components;
  bool development = false;
  std::string data_directory;  // empty: not given
  std::string icon_path;       // empty: not given
  // Object form only; absent, or no readable policy object: the disabled
  // policy.
  LaunchDiagnosticsPolicy diagnostics_policy;
};
struct ActivateExisting {
  std::string module_id;
};
struct RunningStatus {};
struct Stop {
  std::string module_id;
  bool development_only = false;
};
struct UiClosed {};
struct Shutdown {};

using ControlCommand = std::variant<Ping, Launch, ActivateExisting, RunningStatus, Stop, UiClosed, Shutdown>;

constexpr auto json_record(std::type_identity<Ping>) {
  return json::record<Ping>("ControlCommand::Ping").positional().variant("ping");
}
constexpr auto json_record(std::type_identity<Launch>) {
  using namespace json;
  return record<Launch>(
             "ControlCommand::Launch", field("launch_id", &Launch::launch_id), field("module_id", &Launch::module_id),
             field("version", &Launch::version), field("executable", &Launch::executable),
             field("executable_sha256", &Launch::executable_sha256), field("single_instance", &Launch::single_instance),
             field("components", &Launch::components, kDefault), field("development", &Launch::development, kDefault),
             field("data_directory", &Launch::data_directory, kDefault),
             field("icon_path", &Launch::icon_path, kDefault),
             named_field("diagnostics_policy", &Launch::diagnostics_policy, kDefault))
      .positional()
      .variant("launch");
}
constexpr auto json_record(std::type_identity<ActivateExisting>) {
  return json::record<ActivateExisting>("ControlCommand::ActivateExisting",
                                        json::field("module_id", &ActivateExisting::module_id))
      .positional()
      .variant("activate_existing");
}
constexpr auto json_record(std::type_identity<RunningStatus>) {
  return json::record<RunningStatus>("ControlCommand::RunningStatus").positional().variant("running_status");
}
constexpr auto json_record(std::type_identity<Stop>) {
  using namespace json;
  return record<Stop>("ControlCommand::Stop", field("module_id", &Stop::module_id),
                      field("development_only", &Stop::development_only))
      .positional()
      .variant("stop");
}
constexpr auto json_record(std::type_identity<UiClosed>) {
  return json::record<UiClosed>("ControlCommand::UiClosed").positional().variant("ui_closed");
}
constexpr auto json_record(std::type_identity<Shutdown>) {
  return json::record<Shutdown>("ControlCommand::Shutdown").positional().variant("shutdown");
}

// A request line (line feed included) is read with
// json::decode_tagged(line, kControlCommand).
inline constexpr json::Union<ControlCommand> kControlCommand{"ControlCommand", "type"};

// The reply to a request that failed: {"error": its outermost message,
// "ok": false}.
json::Json error_reply(const Error& error);

}  // namespace tovik::protocol
