// The agent's start-up: single instance, command line, HTTP client,
// diagnostics queue and its upload thread, shared state, then the control
// server until a request ends the agent.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/control_server.h"
#include "base/error.h"

namespace tovik::agent {

inline constexpr std::string_view kInstanceMutexName = "Local\\TovikPellacor.Agent.v1.Instance";

// The value of the last "--server" (each takes the next argument, whatever
// it is); none when there is none or it is the last argument.
std::optional<std::string> parse_server_argument(const std::vector<std::string>& args);

// `args` are the arguments after the program name. Success: exit code 0
// (also for a second instance, which returns at once); an error: exit 1.
Status agent_main(const std::vector<std::string>& args, const ControlServerSettings& settings = {});

}  // namespace tovik::agent
