/*
 * Takes a session's events through its policy into the shared queue. Recording reads the policy
 * slot, reduces the event and appends it with the session's module, version and process id; a
 * policy change goes to the queued records first and to the slot second.
 */
#include "agent/tool_diagnostics.h"

namespace tovik::agent {

void record_tool_diagnostic(ToolDiagnosticsContext& context, const json::Json& event) {
  std::lock_guard slot(context.policy->mutex);
  const protocol::DiagnosticPolicy policy = protocol::normalize_diagnostics_policy(context.policy->policy);
  if (!protocol::records_diagnostics(policy) || !event.is_object()) return;
  // Reduction may give nothing, in which case the event is dropped without a trace.
  auto queued = reduce_tool_event(event);
  if (!queued) return;
  append_queued_diagnostic(*context.queue, new_queued_diagnostic(context.module_id, context.version, context.process_id,
                                                                 std::move(*queued), context.now(), policy));
}

void apply_session_diagnostics_policy(ToolDiagnosticsContext& context, const protocol::DiagnosticPolicy& policy) {
  const protocol::DiagnosticPolicy normalised = protocol::normalize_diagnostics_policy(policy);
  apply_policy_to_queue(*context.queue, context.module_id, context.version, normalised, context.now());
  std::lock_guard slot(context.policy->mutex);
  context.policy->policy = normalised;
}

// Recorded through record_tool_diagnostic like the tool's own events, so a policy that does not
// record drops the crash as well.
json::Json crash_event() {
  return json::Json{{"category", "crash"},
                    {"stage", "运行中"},
                    {"exception_type", "工具进程异常退出"},
                    {"summary", "工具进程异常退出"},
                    {"message", "Agent 检测到工具连接意外中断"},
                    {"severity", "critical"}};
}

}  // namespace tovik::agent
