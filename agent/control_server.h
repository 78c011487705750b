// The control pipe: one request line and one reply line per connection,
// served on the agent's main thread one connection at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>

#include "agent/agent_state.h"
#include "base/error.h"
#include "base/json/basics.h"
#include "protocol/control.h"

namespace tovik::agent {

struct ControlServerSettings {
  // A client that connects and sends no whole request within this time is
  // dropped, so a stuck client cannot hold the one connection for ever.
  std::chrono::milliseconds request_timeout{5000};
};

// Serves until a request ends the agent: success for `shutdown` and for a
// `ui_closed` that finds no live session, an error when the pipe cannot be
// served, a request cannot be read or decoded, or a reply cannot be written.
// The caller holds the agent's instance lock.
Status serve_control_pipe(const std::shared_ptr<AgentState>& state, const ControlServerSettings& settings = {});

// The reply of a request the server hands to a handler (launch, stop,
// activate_existing, running_status); a handler's failure is an error reply
// ({"error","ok":false}). An error result ends the agent: a thread it needs
// could not be started.
Result<json::Json> handle_control_command(const std::shared_ptr<AgentState>& state,
                                          const protocol::ControlCommand& command);

}  // namespace tovik::agent
