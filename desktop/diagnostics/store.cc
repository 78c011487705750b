/*
 * Keeps the queue of diagnostic events in memory and mirrors it to a JSON file, next to the policy
 * that governs it. Loading builds the shared queue from the file; afterwards each change runs
 * under the queue's mutex and tries to write the file before the lock is released. An upload first
 * takes a batch, which leaves its entries queued with a later due time, and then either removes
 * them by id or defers them. prune_diagnostic_queue and persist_diagnostic_queue take no lock
 * themselves and rely on the caller holding it.
 */
#include "desktop/diagnostics/store.h"

#include <algorithm>
#include <limits>
#include <unordered_set>

#include "base/json/writer.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {
namespace {

// The views point into the strings of ids, so the set must not outlive that vector or a change to
// it.
std::unordered_set<std::string_view> id_set(const std::vector<std::string>& ids) { return {ids.begin(), ids.end()}; }

}  // namespace

uint64_t saturating_add_unsigned(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

Result<DesktopDiagnostics> load_desktop_diagnostics(const std::filesystem::path& config_dir, std::string app_version,
                                                    std::string fingerprint, std::shared_ptr<const Clock> clock) {
  const std::filesystem::path folder = config_dir / kDiagnosticsFolder;
  TOVIK_TRY(storage::create_private_folders(folder));

  DesktopDiagnostics store;
  store.app_version = std::move(app_version);
  store.queue = std::make_shared<DiagnosticQueue>();
  store.queue->path = folder / kDesktopQueueFile;
  store.queue->fingerprint = std::move(fingerprint);
  store.queue->clock = std::move(clock);
  store.policy = std::make_shared<DiagnosticPolicyCell>();

  std::vector<QueuedDiagnostic> entries;
  // Never longer than the size cap when written: anything larger is no
  // queue of ours, and is read no further.
  if (auto bytes = storage::read_bounded_file(store.queue->path, kMaxQueueBytes)) {
    if (auto decoded = json::decode<std::vector<QueuedDiagnostic>>(*bytes)) entries = std::move(*decoded);
  }
  DiagnosticQueue& queue = *store.queue;
  // No other thread can reach this queue yet; the lock keeps to the rule that pruning and
  // persisting run under it.
  std::lock_guard lock(queue.mutex);
  queue.entries = std::move(entries);
  prune_diagnostic_queue(queue.entries, kLoadRetentionHours, queue.clock->unix_seconds());
  persist_diagnostic_queue(queue);
  return store;
}

void apply_diagnostic_policy(const DesktopDiagnostics& store, const DesktopDiagnosticPolicy& policy,
                             std::optional<uint64_t> synced_version) {
  const DesktopDiagnosticPolicy limited = limit_diagnostic_policy(policy);
  {
    DiagnosticQueue& queue = *store.queue;
    std::lock_guard lock(queue.mutex);
    if (limited.enabled) {
      for (QueuedDiagnostic& entry : queue.entries) entry.retention_hours = limited.local_retention_hours;
      prune_diagnostic_queue(queue.entries, limited.local_retention_hours, queue.clock->unix_seconds());
    } else {
      queue.entries.clear();
    }
    persist_diagnostic_queue(queue);
  }
  // The queue's lock ended with the block above, so the file write never delays readers of the
  // policy.
  std::lock_guard lock(store.policy->mutex);
  store.policy->policy = limited;
  store.policy->synced_version = synced_version;
}

DesktopDiagnosticPolicy current_diagnostic_policy(const DesktopDiagnostics& store) {
  std::lock_guard lock(store.policy->mutex);
  return store.policy->policy;
}

std::optional<uint64_t> synced_diagnostic_policy_version(const DesktopDiagnostics& store) {
  std::lock_guard lock(store.policy->mutex);
  return store.policy->synced_version;
}

protocol::DiagnosticPolicy tool_diagnostics_policy(const DesktopDiagnostics& store) {
  const DesktopDiagnosticPolicy p = current_diagnostic_policy(store);
  protocol::DiagnosticPolicy out;
  out.enabled = p.enabled;
  out.device_sampled = p.device_sampled;
  out.sample_rate_bps = p.sample_rate_bps;
  out.upload_interval_minutes = p.upload_interval_minutes;
  out.local_retention_hours = p.local_retention_hours;
  out.policy_version = p.policy_version;
  return out;
}

// With due entries of versions 1.0, 1.1 and 1.0, the batch takes the first and third; 1.1 waits
// for a later call.
std::optional<DiagnosticBatch> take_diagnostic_batch(DiagnosticQueue& queue) {
  std::lock_guard lock(queue.mutex);
  const uint64_t now = queue.clock->unix_seconds();
  const auto due = [now](const QueuedDiagnostic& e) { return e.next_upload_at <= now; };
  auto first = std::find_if(queue.entries.begin(), queue.entries.end(), due);
  if (first == queue.entries.end()) return std::nullopt;

  DiagnosticBatch batch;
  batch.version = first->version;
  uint64_t size = 2;  // the events array's brackets
  for (QueuedDiagnostic& entry : queue.entries) {
    if (!due(entry) || entry.version != batch.version) continue;
    if (batch.ids.size() == kMaxBatchEvents) break;
    // Each event after the first adds a comma: two of 100 bytes make 2 + 100 + 1 + 100 = 203.
    const uint64_t length = json::canonical(entry.event).size() + (batch.ids.empty() ? 0 : 1);
    if (size + length > kMaxBatchEventBytes) break;
    size += length;
    // Stamped before anything is sent, with the entry still queued, so a batch whose outcome is
    // never reported comes due again by itself.
    entry.next_upload_at = saturating_add_unsigned(now, kUploadRetrySeconds);
    batch.ids.push_back(entry.id);
    batch.events.push_back(entry.event);
  }
  persist_diagnostic_queue(queue);
  return batch;
}

void defer_diagnostic_batch(DiagnosticQueue& queue, const std::vector<std::string>& ids) {
  const auto wanted = id_set(ids);
  std::lock_guard lock(queue.mutex);
  const uint64_t later = saturating_add_unsigned(queue.clock->unix_seconds(), kUploadRetrySeconds);
  for (QueuedDiagnostic& entry : queue.entries) {
    if (wanted.contains(entry.id)) entry.next_upload_at = later;
  }
  persist_diagnostic_queue(queue);
}

// Matches by id, not position, because the queue may have changed since the batch was taken; ids
// no longer present are ignored.
void remove_uploaded_diagnostics(DiagnosticQueue& queue, const std::vector<std::string>& ids) {
  const auto wanted = id_set(ids);
  std::lock_guard lock(queue.mutex);
  std::erase_if(queue.entries, [&](const QueuedDiagnostic& e) { return wanted.contains(e.id); });
  persist_diagnostic_queue(queue);
}

void clear_diagnostic_queue(DiagnosticQueue& queue) {
  std::lock_guard lock(queue.mutex);
  queue.entries.clear();
  persist_diagnostic_queue(queue);
}

// An entry of exactly the retention age stays: 72 hours give a limit of 259200 seconds, and an age
// of 259201 is dropped.
void prune_diagnostic_queue(std::vector<QueuedDiagnostic>& entries, uint32_t retention_hours, uint64_t now) {
  const uint64_t limit = uint64_t{retention_hours == 0 ? 1u : retention_hours} * 3600;
  std::erase_if(entries,
                [&](const QueuedDiagnostic& e) { return (now > e.queued_at ? now - e.queued_at : 0) > limit; });
  // Sizes of the entries as the file writes them: "[" a "," b "]".
  std::vector<uint64_t> sizes;
  uint64_t total = 2;
  for (const QueuedDiagnostic& e : entries) {
    sizes.push_back(json::write(e).size());
    total += sizes.back();
  }
  // Three entries of 10 bytes total 2 + 30 + 2 = 34. Dropping the first takes its 10 and one
  // comma, leaving 23; the last entry has no comma to take.
  if (!entries.empty()) total += entries.size() - 1;
  size_t drop = 0;
  while (drop < entries.size() && total > kMaxQueueBytes) {
    total -= sizes[drop] + (entries.size() - drop > 1 ? 1 : 0);
    ++drop;
  }
  entries.erase(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(drop));
}

// The temporary name is fixed, so two calls without the lock would write the same file. It lies in
// the queue's own folder, beside the file it replaces.
void persist_diagnostic_queue(const DiagnosticQueue& queue) {
  const std::filesystem::path temp = queue.path.parent_path() / kDesktopQueueTemp;
  (void)storage::write_file_atomic_via(queue.path, temp, json::write(queue.entries));
}

}  // namespace tovik::desktop
