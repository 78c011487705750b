// One record of the agent's diagnostics queue: the entries of
// agent-queue.json, a JSON array of them (json::decode of a
// std::vector<QueuedDiagnostic>).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::agent {

struct QueuedDiagnostic {
  std::string id;
  std::string module_id;
  std::string version;
  uint32_t process_id = 0;
  json::Json event;  // null is a value here, not absence
  uint64_t queued_at = 0;
  uint64_t next_upload_at = 0;
  uint32_t retention_hours = 0;
};

constexpr auto json_record(std::type_identity<QueuedDiagnostic>) {
  using namespace json;
  using Q = QueuedDiagnostic;
  return record<Q>("QueuedDiagnostic", field("id", &Q::id), field("module_id", &Q::module_id),
                   field("version", &Q::version), field("process_id", &Q::process_id), field("event", &Q::event),
                   field("queued_at", &Q::queued_at), field("next_upload_at", &Q::next_upload_at),
                   field("retention_hours", &Q::retention_hours))
      .positional();
}

}  // namespace tovik::agent
