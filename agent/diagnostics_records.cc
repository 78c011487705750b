#include "agent/diagnostics_records.h"

namespace tovik::agent {

Result<std::vector<QueuedDiagnostic>> deserialize_agent_queue(std::string_view bytes) {
  return json::decode<std::vector<QueuedDiagnostic>>(bytes);
}

Result<DiagnosticPolicy> deserialize_diagnostic_policy(const json::Json& value) {
  return json::decode_value<DiagnosticPolicy>(value);
}

}  // namespace tovik::agent
