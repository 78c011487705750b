/*
 * Turns a tool's raw event into a stored queue record. reduce_tool_event makes the small redacted
 * form, new_queued_diagnostic adds identity and times, and append_queued_diagnostic puts the
 * result in the queue. apply_policy_to_queue later carries a changed policy to records already
 * waiting. The last two work on the shared queue under its mutex and prune before they save, so
 * the limits hold for what reaches the disk.
 */
#include "agent/diagnostics_intake.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>

#include "agent/agent_queue.h"
#include "agent/redaction.h"
#include "base/digest.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/uuid.h"

namespace tovik::agent {

std::string diagnostic_category(const json::Json& redacted_event) {
  const auto category = redacted_event.find("category");
  if (category == redacted_event.end() || !category->is_string()) return "other";
  // Matching ignores ASCII case: "Crash" gives "crash", while a name outside the list gives
  // "other".
  std::string lowered = ascii_lower(category->get_ref<const std::string&>());
  if (std::find(ACCEPTED_CATEGORIES.begin(), ACCEPTED_CATEGORIES.end(), lowered) == ACCEPTED_CATEGORIES.end()) {
    return "other";
  }
  return lowered;
}

std::optional<json::Json> reduce_tool_event(const json::Json& event, const RedactionAllowance& allowance) {
  if (!event.is_object()) return std::nullopt;
  // One allowance for the whole event: an event it cannot be redacted
  // within is dropped, never queued half masked.
  const std::optional<json::Json> redacted = redact_event_value(event, "", allowance);
  if (!redacted) return std::nullopt;
  json::Json queued = json::Json::object();
  queued["category"] = diagnostic_category(*redacted);
  for (const char* name : {"stage", "exception_type", "summary", "message", "stack", "severity"}) {
    const auto member = redacted->find(name);
    // A missing or non-text member becomes empty text, so a queued event has the same members
    // whatever the tool sent.
    if (member == redacted->end() || !member->is_string()) {
      queued[name] = std::string();
      continue;
    }
    auto text = redact_event_text(member->get_ref<const std::string&>(), allowance);
    // Drops the whole event here too, rather than queueing it with one member missing.
    if (!text) return std::nullopt;
    queued[name] = std::move(*text);
  }
  // Measured after the reduction, so members that were left out do not count towards the bound.
  if (json::canonical(queued).size() > kMaxQueuedEventBytes) return std::nullopt;
  return queued;
}

uint64_t first_upload_delay(std::string_view module_id, std::string_view version, const json::Json& queued_event,
                            uint32_t upload_interval_minutes) {
  const auto summary = queued_event.find("summary");
  std::string seed;
  seed.append(module_id).append(":").append(version).append(":");
  seed += json::canonical(summary != queued_event.end() ? *summary : json::Json());
  Sha256 digest;
  digest.update(seed);
  const Sha256Digest bytes = digest.finish();
  // The first four digest bytes, highest first, make a number that is the same on any machine.
  const uint32_t u = (uint32_t{bytes[0]} << 24) | (uint32_t{bytes[1]} << 16) | (uint32_t{bytes[2]} << 8) | bytes[3];
  // Maps 0 to 0.8 and 4294967295 to 1.2, so an interval of 60 minutes gives a delay between 2880
  // and 4320 seconds.
  const double factor = static_cast<double>(u) / 4294967295.0 * 0.4 + 0.8;
  const double delay = std::round(static_cast<double>(upload_interval_minutes) * 60.0 * factor);
  // Written as a negation because comparisons with a NaN are false; an interval of 0 also ends
  // here.
  if (!(delay > 0)) return 0;  // negative or not a number
  // Converting a double of 2^64 or more to uint64_t is undefined, so it is caught before the cast.
  if (delay >= 18446744073709551616.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(delay);
}

std::string new_diagnostic_id(uint64_t now) { return std::to_string(now) + "-" + uuid_v4_simple(); }

QueuedDiagnostic new_queued_diagnostic(std::string module_id, std::string version, uint32_t process_id,
                                       json::Json queued_event, uint64_t now,
                                       const protocol::DiagnosticPolicy& policy) {
  QueuedDiagnostic record;
  record.id = new_diagnostic_id(now);
  // Computed before the moves below, which empty the strings and the event it reads.
  record.next_upload_at =
      saturating_add(now, first_upload_delay(module_id, version, queued_event, policy.upload_interval_minutes));
  record.module_id = std::move(module_id);
  record.version = std::move(version);
  record.process_id = process_id;
  record.event = std::move(queued_event);
  record.queued_at = now;
  record.retention_hours = policy.local_retention_hours;
  return record;
}

void append_queued_diagnostic(AgentQueue& queue, QueuedDiagnostic record) {
  // Read before the record is moved into the queue.
  const uint64_t now = record.queued_at;
  std::lock_guard lock(queue.mutex);
  queue.records.push_back(std::move(record));
  prune_agent_queue(queue.records, now);
  save_agent_queue(queue.records, queue.path);
}

void apply_policy_to_queue(AgentQueue& queue, std::string_view module_id, std::string_view version,
                           const protocol::DiagnosticPolicy& policy, uint64_t now) {
  std::lock_guard lock(queue.mutex);
  if (protocol::records_diagnostics(policy)) {
    for (QueuedDiagnostic& r : queue.records) {
      // Changes the retention alone; the upload time already set for the record stays.
      if (r.module_id == module_id && r.version == version) r.retention_hours = policy.local_retention_hours;
    }
  } else {
    remove_module_diagnostics(queue.records, module_id, version);
  }
  // Makes a shorter retention count at once: a record queued 30 hours ago goes when the new policy
  // keeps 24.
  prune_agent_queue(queue.records, now);
  save_agent_queue(queue.records, queue.path);
}

}  // namespace tovik::agent
