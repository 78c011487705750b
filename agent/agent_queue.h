// agent-queue.json: the agent's diagnostics queue, in memory and on disk.
//
// The file is one compact JSON array of records in queue order, written to
// the sibling "agent-queue.tmp", flushed and renamed over the file
// (storage/atomic_file.h). Callers of every
// operation but take_runtime_batch hold the queue's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "agent/agent_state.h"
#include "agent/queued_diagnostic.h"

namespace tovik::agent {

inline constexpr uint64_t kMaxQueueBytes = 20971520;  // compact JSON of the whole queue
inline constexpr uint64_t kMaxRetentionHours = 168;
inline constexpr size_t kMaxBatchRecords = 50;
inline constexpr uint64_t kMaxBatchEventBytes = 524288;  // compact JSON of the batch's events
inline constexpr uint64_t kBatchHoldSeconds = 300;

// The queue file's records; a file that is missing, unreadable, larger than
// the queue's bound or does not decode gives an empty queue. Read as the
// program's own files are: never waited on, never beyond the bound.
std::vector<QueuedDiagnostic> load_agent_queue(const std::filesystem::path& path);

// Drops records older than their retention (0 hours counting as 1, at most
// 168), then the oldest while the queue's compact JSON exceeds 20 MiB.
void prune_agent_queue(std::vector<QueuedDiagnostic>& records, uint64_t now);

// Writes the queue; any failure leaves the old file as it was and is
// ignored, the queue living on in memory.
void save_agent_queue(const std::vector<QueuedDiagnostic>& records, const std::filesystem::path& path);

// Takes the queue's lock itself: prunes, then takes the due records (those
// whose next_upload_at is not after now) of the first due record's module,
// version and process, in queue order, at most 50 and 512 KiB of events,
// stopping at the first that does not fit. Those records are held for 300
// seconds, so an upload that never reports back only delays them; the file
// is saved, also when nothing is due. Gives copies of the taken records.
std::vector<QueuedDiagnostic> take_runtime_batch(AgentQueue& queue, uint64_t now);

// Drops the records with these ids (an uploaded batch).
void retain_not_uploaded(std::vector<QueuedDiagnostic>& records, const std::vector<std::string>& ids);

// Gives the records with these ids a new upload time (a failed upload).
void reschedule_records(std::vector<QueuedDiagnostic>& records, const std::vector<std::string>& ids,
                        uint64_t next_upload_at);

// Drops every record of this module id and version, byte for byte.
void remove_module_diagnostics(std::vector<QueuedDiagnostic>& records, std::string_view module_id,
                               std::string_view version);

// Whole seconds since the Unix epoch; 0 for a clock before 1970.
uint64_t unix_now();

// a + b, held at the largest value instead of wrapping.
inline uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

}  // namespace tovik::agent
