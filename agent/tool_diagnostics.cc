#include "agent/tool_diagnostics.h"

namespace tovik::agent {

void record_tool_diagnostic(ToolDiagnosticsContext& context, json::Json event) {
  std::lock_guard slot(context.policy->mutex);
  if (!records_diagnostics(context.policy->policy) || !event.is_object()) return;
  // Recording an enabled session's events (redaction, the queued record,
  // its upload time) belongs to the diagnostics intake, which no session
  // reaches before a policy can be applied.
}

json::Json crash_event() {
  return json::Json{{"category", "crash"},
                    {"stage", "运行中"},
                    {"exception_type", "工具进程异常退出"},
                    {"summary", "工具进程异常退出"},
                    {"message", "Agent 检测到工具连接意外中断"},
                    {"severity", "critical"}};
}

}  // namespace tovik::agent
