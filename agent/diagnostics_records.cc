/*
 * Decodes the queue through the json_record of QueuedDiagnostic; bad input comes back as an Error.
 */
#include "agent/diagnostics_records.h"

namespace tovik::agent {

Result<std::vector<QueuedDiagnostic>> deserialize_agent_queue(std::string_view bytes) {
  return json::decode<std::vector<QueuedDiagnostic>>(bytes);
}

}  // namespace tovik::agent
