/*
 * Keeps the diagnostics queue within its limits of age and size and hands out upload batches.
 * Vector order is queue order, which pruning relies on to find the oldest records at the front. A
 * batch leaves copies behind in the queue; its ids later serve either to remove them through
 * retain_not_uploaded or to give them a new time through reschedule_records. Those two and
 * remove_module_diagnostics change memory alone, so their callers save the queue.
 */
#include "agent/agent_queue.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <unordered_set>

#include "base/json/writer.h"
#include "platform/file_ops.h"
#include "storage/atomic_file.h"

namespace tovik::agent {

namespace {

// The limit itself still counts as kept: a retention of 500 hours is cut to 168, so a record goes
// at an age of 604801 seconds, not at 604800.
bool within_retention(const QueuedDiagnostic& record, uint64_t now) {
  const uint64_t hours =
      record.retention_hours == 0 ? 1 : std::min<uint64_t>(record.retention_hours, kMaxRetentionHours);
  // A record stamped later than now, as after the clock was set back, counts as new; the plain
  // subtraction would wrap and expire it.
  const uint64_t age = record.queued_at > now ? 0 : now - record.queued_at;
  return age <= hours * 3600;
}

}  // namespace

std::vector<QueuedDiagnostic> load_agent_queue(const std::filesystem::path& path) {
  // No queue this agent writes is larger than its bound.
  auto bytes = storage::read_bounded_file(path, kMaxQueueBytes);
  if (!bytes) return {};
  auto records = json::decode<std::vector<QueuedDiagnostic>>(*bytes);
  if (!records) return {};
  return std::move(*records);
}

void prune_agent_queue(std::vector<QueuedDiagnostic>& records, uint64_t now) {
  std::erase_if(records, [now](const QueuedDiagnostic& r) { return !within_retention(r, now); });
  // The array's size is its brackets, its records and a comma between each
  // two; counted once per record instead of writing the whole array again
  // after every removal.
  std::vector<uint64_t> sizes;
  sizes.reserve(records.size());
  uint64_t total = 2;
  for (const QueuedDiagnostic& r : records) {
    sizes.push_back(json::write(r).size());
    total += sizes.back();
  }
  // The check for an empty queue keeps size() - 1 from wrapping.
  if (!records.empty()) total += records.size() - 1;
  size_t drop = 0;
  while (total > kMaxQueueBytes && drop < records.size()) {
    // A removed record takes a comma with it unless it is the last one left. Sizes 5, 7 and 9 give
    // 2 + 21 + 2 = 25; dropping the first leaves 25 - 6 = 19, which is 2 + 7 + 9 + 1.
    total -= sizes[drop] + (records.size() - drop > 1 ? 1 : 0);
    ++drop;
  }
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(drop));
}

void save_agent_queue(const std::vector<QueuedDiagnostic>& records, const std::filesystem::path& path) {
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  (void)storage::write_file_atomic_via(path, temp, json::write(records));
}

std::vector<QueuedDiagnostic> take_runtime_batch(AgentQueue& queue, uint64_t now) {
  std::lock_guard lock(queue.mutex);
  std::vector<QueuedDiagnostic>& records = queue.records;
  prune_agent_queue(records, now);
  std::vector<QueuedDiagnostic> batch;
  const auto due = [now](const QueuedDiagnostic& r) { return r.next_upload_at <= now; };
  const auto anchor = std::find_if(records.begin(), records.end(), due);
  if (anchor != records.end()) {
    const std::string module_id = anchor->module_id;
    const std::string version = anchor->version;
    const uint32_t process_id = anchor->process_id;
    const uint64_t hold = saturating_add(now, kBatchHoldSeconds);
    uint64_t event_bytes = 0;
    for (QueuedDiagnostic& r : records) {
      // Records of another module, version or process are passed over without ending the batch;
      // they stay due for a later call.
      if (!due(r) || r.module_id != module_id || r.version != version || r.process_id != process_id) continue;
      if (batch.size() == kMaxBatchRecords) break;
      event_bytes += json::write(r.event).size();
      // The record that does not fit keeps its upload time, so it remains due. Events of 16384
      // bytes reach this bound before the record limit: 32 fit exactly and the 33rd stops the
      // loop.
      if (event_bytes > kMaxBatchEventBytes) break;
      // Set before the copy is made, so the queue and the batch agree; taken at 1000, a record is
      // due again at 1300.
      r.next_upload_at = hold;
      batch.push_back(r);
    }
  }
  // Writes the holds to disk too, so an agent restarted during an upload does not send the same
  // records at once.
  save_agent_queue(records, queue.path);
  return batch;
}

void retain_not_uploaded(std::vector<QueuedDiagnostic>& records, const std::vector<std::string>& ids) {
  if (ids.empty()) return;
  const std::unordered_set<std::string> gone(ids.begin(), ids.end());
  std::erase_if(records, [&](const QueuedDiagnostic& r) { return gone.contains(r.id); });
}

void reschedule_records(std::vector<QueuedDiagnostic>& records, const std::vector<std::string>& ids,
                        uint64_t next_upload_at) {
  const std::unordered_set<std::string> wanted(ids.begin(), ids.end());
  for (QueuedDiagnostic& r : records) {
    // Ids whose records were pruned in the meantime match nothing and are ignored.
    if (wanted.contains(r.id)) r.next_upload_at = next_upload_at;
  }
}

void remove_module_diagnostics(std::vector<QueuedDiagnostic>& records, std::string_view module_id,
                               std::string_view version) {
  std::erase_if(records, [&](const QueuedDiagnostic& r) { return r.module_id == module_id && r.version == version; });
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  // Casting a negative count would give a huge time at which queued records look expired.
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace tovik::agent
