// The desktop's diagnostics store: the queue of redacted events in memory
// and in diagnostics/desktop-queue.json of the account configuration
// folder, and the policy in force, which never outlives the process (every
// start begins with recording off until the platform's policy arrives).
//
// Two mutexes, never held together: the queue's, held by every read or
// change of the entries including the file write inside it (so writes of the
// file never overlap), and the policy's, held for short copies and one
// replacement. The file is written to desktop-queue.tmp beside it, flushed
// and renamed over it (storage/atomic_file.h); a failed write is ignored,
// the queue in memory stays authoritative and is written again at the next
// change.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"
#include "desktop/app/seams.h"
#include "desktop/diagnostics/policy.h"
#include "protocol/diagnostics_policy.h"

namespace tovik::desktop {

inline constexpr std::string_view kDiagnosticsFolder = "diagnostics";
inline constexpr std::string_view kDesktopQueueFile = "desktop-queue.json";
inline constexpr std::string_view kDesktopQueueTemp = "desktop-queue.tmp";

inline constexpr uint32_t kLoadRetentionHours = 72;   // the prune at start-up
inline constexpr uint64_t kMaxQueueBytes = 20971520;  // compact JSON of the whole queue
inline constexpr size_t kMaxBatchEvents = 50;
inline constexpr uint64_t kMaxBatchEventBytes = 524288;  // the batch's events array
inline constexpr uint64_t kUploadRetrySeconds = 900;     // a batch taken, or deferred, waits this long

// One entry of desktop-queue.json (the agent's record of this name
// differs); the file is one compact JSON array of them.
struct QueuedDiagnostic {
  std::string id;
  std::string version;
  json::Json event;  // the redacted DesktopDiagnosticEvent
  uint64_t queued_at = 0;
  uint64_t next_upload_at = 0;
  uint32_t retention_hours = 0;
};

constexpr auto json_record(std::type_identity<QueuedDiagnostic>) {
  using namespace json;
  using Q = QueuedDiagnostic;
  return record<Q>("QueuedDiagnostic", field("id", &Q::id), field("version", &Q::version), field("event", &Q::event),
                   field("queued_at", &Q::queued_at), field("next_upload_at", &Q::next_upload_at),
                   field("retention_hours", &Q::retention_hours));
}

// The entries and the file they live in. `entries` and the file belong to
// `mutex`.
struct DiagnosticQueue {
  std::filesystem::path path;  // desktop-queue.json, fixed for the program's life
  std::string fingerprint;     // of the device identity, copied at start-up
  std::shared_ptr<const Clock> clock;
  std::mutex mutex;
  std::vector<QueuedDiagnostic> entries;  // oldest insertion first
};

// The policy in force, limited, and the platform's version this process
// fetched it as (none for a policy applied otherwise: the start's default,
// a sign-out's).
struct DiagnosticPolicyCell {
  mutable std::mutex mutex;
  DesktopDiagnosticPolicy policy;
  std::optional<uint64_t> synced_version;
};

// Built once at start-up; copies share the queue and the policy.
struct DesktopDiagnostics {
  std::string app_version;
  std::shared_ptr<DiagnosticQueue> queue;
  std::shared_ptr<DiagnosticPolicyCell> policy;
};

// Result of take_diagnostic_batch: due events of one program version.
struct DiagnosticBatch {
  std::string version;
  std::vector<std::string> ids;
  std::vector<json::Json> events;  // same order as ids
};

// Creates <config_dir>/diagnostics (and what is missing above it), reads
// desktop-queue.json (missing, unreadable or not an array of entries: an
// empty queue), prunes it with 72 hours and writes it back, so the file is
// rewritten at every start. The policy starts at the default: recording
// off. Fails only when the folder cannot be created: "create {folder}" over
// the system's error.
Result<DesktopDiagnostics> load_desktop_diagnostics(const std::filesystem::path& config_dir, std::string app_version,
                                                    std::string fingerprint,
                                                    std::shared_ptr<const Clock> clock = std::make_shared<Clock>());

// Limits the policy (limit_diagnostic_policy); when it records, gives every entry its retention and
// prunes with it, otherwise empties the queue; writes the file; then holds
// the policy. No failure reaches the caller. `synced_version` is the
// platform's version when the policy sync fetched it.
void apply_diagnostic_policy(const DesktopDiagnostics& store, const DesktopDiagnosticPolicy& policy,
                             std::optional<uint64_t> synced_version = std::nullopt);

// The limited policy in force.
DesktopDiagnosticPolicy current_diagnostic_policy(const DesktopDiagnostics& store);
// The version the policy in force was fetched as by this process, if any.
std::optional<uint64_t> synced_diagnostic_policy_version(const DesktopDiagnostics& store);

// The desktop's policy in force in the agent's form, for the launch
// request's member "diagnostics_policy": a tool records under the same
// switch, sampling, interval and retention as the desktop.
protocol::DiagnosticPolicy tool_diagnostics_policy(const DesktopDiagnostics& store);

// --- queue operations: each takes the queue's mutex for its whole run ---

// The due entries (next_upload_at <= now) of the first due entry's version,
// in list order, at most 50 and 512 KiB of events, stopping at the first
// that does not fit; each taken one is re-stamped to now + 900 seconds and
// the file written. None when nothing is due (the file is not written).
std::optional<DiagnosticBatch> take_diagnostic_batch(DiagnosticQueue& queue);
// The entries with these ids wait until now + 900 seconds.
void defer_diagnostic_batch(DiagnosticQueue& queue, const std::vector<std::string>& ids);
void remove_uploaded_diagnostics(DiagnosticQueue& queue, const std::vector<std::string>& ids);
// The file then holds "[]".
void clear_diagnostic_queue(DiagnosticQueue& queue);

// --- with the queue's mutex held ---

// Drops every entry older than the retention (0 hours counting as 1; the
// entries' own retention is not consulted; an entry from the future has
// age 0), then the oldest while the queue's compact JSON exceeds 20 MiB.
void prune_diagnostic_queue(std::vector<QueuedDiagnostic>& entries, uint32_t retention_hours, uint64_t now);
// Writes the file; failures are ignored.
void persist_diagnostic_queue(const DiagnosticQueue& queue);

// a + b, held at the largest value instead of wrapping.
uint64_t saturating_add_unsigned(uint64_t a, uint64_t b);

}  // namespace tovik::desktop
