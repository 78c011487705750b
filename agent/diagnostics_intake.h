// What turns a tool's diagnostic event into a record of the agent's queue:
// the session's policy, the reduction of the event to its seven text
// members, the size bound, the record's id and its jittered first upload.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent_state.h"
#include "agent/queued_diagnostic.h"
#include "base/json/basics.h"
#include "base/redaction.h"
#include "protocol/diagnostics_policy.h"

namespace tovik::agent {

inline constexpr std::array<std::string_view, 10> ACCEPTED_CATEGORIES = {
    "crash",           "user_cancel",       "input_error",         "login_failure",          "network_error",
    "startup_failure", "assertion_failure", "unhandled_exception", "third_party_rate_limit", "page_adaptation_failure",
};

// The compact JSON text of a queued event is at most this long.
inline constexpr size_t kMaxQueuedEventBytes = 16384;

// The category of a redacted event: its ASCII-lower-cased "category" when
// that is one of ACCEPTED_CATEGORIES, else "other".
std::string diagnostic_category(const json::Json& redacted_event);

// Redacts an event and reduces it to "category" and the six text members,
// each redacted once more; none when the event is no object, when its
// redaction runs out of the allowance, or when its compact JSON would
// exceed 16384 bytes.
std::optional<json::Json> reduce_tool_event(const json::Json& event,
                                            const RedactionAllowance& allowance = RedactionAllowance());

// Seconds until a queued event's first upload: the interval scaled by a
// factor in [0.8, 1.2] taken from the digest of module, version and the
// event's summary, so equal summaries of one tool always wait alike.
uint64_t first_upload_delay(std::string_view module_id, std::string_view version, const json::Json& queued_event,
                            uint32_t upload_interval_minutes);

// "<now>-<32 lowercase hex digits of a random version-4 UUID>".
std::string new_diagnostic_id(uint64_t now);

// The new record for a queued event from one tool process, under a
// normalised policy.
QueuedDiagnostic new_queued_diagnostic(std::string module_id, std::string version, uint32_t process_id,
                                       json::Json queued_event, uint64_t now, const protocol::DiagnosticPolicy& policy);

// Appends a new record at the end of the queue, prunes the queue with the
// record's queued_at and saves it. Takes the queue's mutex.
void append_queued_diagnostic(AgentQueue& queue, QueuedDiagnostic record);

// What a session's new, normalised policy does to the records its tool
// already queued (same module id and version): a recording policy gives
// them its retention, any other removes them. The queue is then pruned
// with `now` and saved. Takes the queue's mutex.
void apply_policy_to_queue(AgentQueue& queue, std::string_view module_id, std::string_view version,
                           const protocol::DiagnosticPolicy& policy, uint64_t now);

}  // namespace tovik::agent
