// Where a tool session's events and its crash event go.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "agent/agent_queue.h"
#include "agent/agent_state.h"
#include "agent/diagnostics_intake.h"
#include "base/json/basics.h"

namespace tovik::agent {

// What recording needs of one tool session; built when its hello is
// accepted.
struct ToolDiagnosticsContext {
  struct PolicySlot {
    std::mutex mutex;
    protocol::DiagnosticPolicy policy = protocol::disabled_diagnostics_policy();  // nothing is recorded
  };

  std::string module_id;
  std::string version;
  uint32_t process_id = 0;
  std::shared_ptr<PolicySlot> policy = std::make_shared<PolicySlot>();
  std::shared_ptr<AgentQueue> queue;
  std::function<uint64_t()> now = unix_now;  // Unix seconds
};

// Queues one event of the session, or drops it: only an object, and only
// while the session's policy records. Reports nothing. Holds the policy
// slot throughout and takes the queue's mutex inside it.
void record_tool_diagnostic(ToolDiagnosticsContext& context, const json::Json& event);

// Normalises the policy, applies it to the records the session's tool
// already queued (see apply_policy_to_queue), then stores it in the slot.
// The queue's mutex is released before the slot is taken, never the other
// way round.
void apply_session_diagnostics_policy(ToolDiagnosticsContext& context, const protocol::DiagnosticPolicy& policy);

// The event a session records when the tool's connection breaks after its
// hello.
json::Json crash_event();

}  // namespace tovik::agent
