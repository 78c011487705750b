// One launched tool's session: its pipe, its identity check and hello, its
// heartbeats, and the clean-up when it ends.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/diagnostics_intake.h"
#include "base/error.h"
#include "platform/pipe.h"
#include "platform/process.h"

namespace tovik::agent {

// What a launch hands its session thread, which owns it from then on.
struct ToolSession {
  platform::PipeListener pipe;  // the tool's pipe, not yet connected
  platform::ChildProcess child;
  uint64_t job = 0;        // in AgentState::jobs
  std::string executable;  // as the launch resolved it
  std::string launch_id;
  std::string module_id;
  std::string version;
  // The launch request's; applied once the hello is accepted.
  protocol::DiagnosticPolicy diagnostics_policy = protocol::disabled_diagnostics_policy();
};

// The comparison form of a program path: "/" as "\", and the "\\?\" and
// "\\?\UNC\" prefixes of extended-length paths removed.
std::string normalize_image_path(std::string_view path);

// Waits for the tool (or its exit), checks that the client is the launched
// process running the launched program, reads and checks its hello, then
// serves its lines until "close" or the end of the connection. Success for
// a close and for a broken connection after the hello (its crash event
// recorded); an error for every other end.
Status run_tool_session(AgentState& state, ToolSession& session);

// The detached thread of one session: runs it, writes a failure as one
// "tool session failed: ..." line to standard error, removes the tool's
// entry if it is still this launch's, closes the job (ending the tool and
// all it started) and counts the session as ended; the last session to end
// after `ui_closed` ends the agent with exit code 0.
void tool_session_thread(const std::shared_ptr<AgentState>& state, ToolSession session);

}  // namespace tovik::agent
