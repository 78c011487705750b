// The agent's diagnostics records: the entries of agent-queue.json and the
// diagnostics policy of one tool session.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "core/json/record.h"

namespace tovik::agent {

// Holds the event together with the process id its upload names, so it can be sent after that
// process has ended.
struct QueuedDiagnostic {
  // An upload round finds its records again by this value, so two queued records must not share
  // one.
  std::string id;
  std::string module_id;
  std::string version;
  uint32_t process_id = 0;
  json::Json event;  // null is a value here, not absence
  uint64_t queued_at = 0;
  uint64_t next_upload_at = 0;
  // Stored per record, so a later change of the policy's local_retention_hours does not by itself
  // alter records already queued.
  uint32_t retention_hours = 0;
};

// The quoted names are the keys in the file. A member can be renamed without touching the format;
// a changed key no longer matches queues already written.
constexpr auto json_record(std::type_identity<QueuedDiagnostic>) {
  using namespace json;
  using Q = QueuedDiagnostic;
  return record<Q>("QueuedDiagnostic", field("id", &Q::id), field("module_id", &Q::module_id),
                   field("version", &Q::version), field("process_id", &Q::process_id), field("event", &Q::event),
                   field("queued_at", &Q::queued_at), field("next_upload_at", &Q::next_upload_at),
                   field("retention_hours", &Q::retention_hours));
}

struct DiagnosticPolicy {
  bool enabled = false;
  // Has three states: unset is distinct from an explicit false.
  std::optional<bool> device_sampled;
  uint32_t sample_rate_bps = 0;
  uint32_t upload_interval_minutes = 15;
  uint32_t local_retention_hours = 72;
  uint64_t policy_version = 0;
};

// Each field is marked kDefault, while QueuedDiagnostic marks none; the member initializers above
// are the values to fall back on.
constexpr auto json_record(std::type_identity<DiagnosticPolicy>) {
  using namespace json;
  using P = DiagnosticPolicy;
  return record<P>("DiagnosticPolicy", field("enabled", &P::enabled, kDefault),
                   field("device_sampled", &P::device_sampled, kDefault),
                   field("sample_rate_bps", &P::sample_rate_bps, kDefault),
                   field("upload_interval_minutes", &P::upload_interval_minutes, kDefault),
                   field("local_retention_hours", &P::local_retention_hours, kDefault),
                   field("policy_version", &P::policy_version, kDefault));
}

// The whole queue file: one JSON array of records.
Result<std::vector<QueuedDiagnostic>> deserialize_agent_queue(std::string_view bytes);
Result<DiagnosticPolicy> deserialize_diagnostic_policy(const json::Json& value);

}  // namespace tovik::agent
