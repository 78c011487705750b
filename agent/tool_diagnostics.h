// Where a tool session's events and its crash event go.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_state.h"
#include "agent/diagnostics_intake.h"
#include "core/json/basics.h"

namespace tovik::agent {

// What recording needs of one tool session; built when its hello is
// accepted.
struct ToolDiagnosticsContext {
  struct PolicySlot {
    std::mutex mutex;
    DiagnosticPolicy policy = disabled_diagnostics_policy();  // nothing is recorded
  };

  std::string module_id;
  std::string version;
  uint32_t process_id = 0;
  std::shared_ptr<PolicySlot> policy = std::make_shared<PolicySlot>();
  std::shared_ptr<AgentQueue> queue;
};

// Queues one event of the session, or drops it. Reports nothing. Takes the
// policy slot, then the queue's mutex.
void record_tool_diagnostic(ToolDiagnosticsContext& context, json::Json event);

// The event a session records when the tool's connection breaks after its
// hello.
json::Json crash_event();

}  // namespace tovik::agent
