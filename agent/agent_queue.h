// agent-queue.json: the agent's diagnostics queue on disk.
//
// The file is one compact JSON array of records in queue order, written to
// the sibling "agent-queue.tmp" and renamed over the file. Callers of prune
// and save hold the queue's mutex.
#pragma once

#include <cstdint>
#include <filesystem>
#include <vector>

#include "agent/diagnostics_records.h"

namespace tovik::agent {

inline constexpr uint64_t kMaxQueueBytes = 20971520;  // compact JSON of the whole queue
inline constexpr uint64_t kMaxRetentionHours = 168;

// The queue file's records; a file that is missing, unreadable or does not
// decode gives an empty queue.
std::vector<QueuedDiagnostic> load_agent_queue(const std::filesystem::path& path);

// Drops records older than their retention (0 hours counting as 1, at most
// 168), then the oldest while the queue's compact JSON exceeds 20 MiB.
void prune_agent_queue(std::vector<QueuedDiagnostic>& records, uint64_t now);

// Writes the queue; any failure leaves the old file as it was and is
// ignored, the queue living on in memory.
void save_agent_queue(const std::vector<QueuedDiagnostic>& records, const std::filesystem::path& path);

// Whole seconds since the Unix epoch; 0 for a clock before 1970.
uint64_t unix_now();

}  // namespace tovik::agent
