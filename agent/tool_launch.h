// The launch request: re-verify what the desktop prepared, start the tool
// in its job and hand it to a session thread.
#pragma once

#include <memory>
#include <string_view>

#include "agent/agent_state.h"
#include "base/error.h"
#include "base/json/basics.h"
#include "protocol/control.h"

namespace tovik::agent {

inline constexpr std::string_view kDotnetComponent = "tovik-dotnet8-wpf-x64";

// Digests as hexadecimal text: equal length and equal bytes once A-Z are
// folded to a-z.
bool digests_match(std::string_view a, std::string_view b);

// At least 3 characters, each a-z, 0-9, "_" or "-".
bool valid_component_id(std::string_view id);

// A critical file's key that could leave the component's folder: absolute,
// starting with a root separator or a drive, or with a ".." component
// ("/" and "\" both separate).
bool unsafe_critical_path(std::string_view key);

// A launch id becomes part of a socket's file name: 1 to 64 letters, digits
// and "-" (a UUID's text), nothing that could reach another folder.
bool valid_launch_id(std::string_view id);

// The reply: {"ok":true,"pid":N}, or the error reply of a refused or failed
// launch, which leaves nothing behind. An error ends the agent: the tool's
// session thread could not be started (the tool is ended first). The
// session applies the launch's diagnostics policy when it accepts the
// tool's hello. Runs on the control server's thread.
Result<json::Json> launch_tool_process(const std::shared_ptr<AgentState>& state, const protocol::Launch& launch);

}  // namespace tovik::agent
