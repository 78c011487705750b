#include "agent/agent_queue.h"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "core/json/writer.h"

namespace tovik::agent {

namespace {

bool within_retention(const QueuedDiagnostic& record, uint64_t now) {
  const uint64_t hours = record.retention_hours == 0 ? 1 : std::min<uint64_t>(record.retention_hours, kMaxRetentionHours);
  const uint64_t age = record.queued_at > now ? 0 : now - record.queued_at;
  return age <= hours * 3600;
}

}  // namespace

std::vector<QueuedDiagnostic> load_agent_queue(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return {};
  auto records = deserialize_agent_queue(bytes);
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
  if (!records.empty()) total += records.size() - 1;
  size_t drop = 0;
  while (total > kMaxQueueBytes && drop < records.size()) {
    total -= sizes[drop] + (records.size() - drop > 1 ? 1 : 0);
    ++drop;
  }
  records.erase(records.begin(), records.begin() + static_cast<std::ptrdiff_t>(drop));
}

void save_agent_queue(const std::vector<QueuedDiagnostic>& records, const std::filesystem::path& path) {
  const std::string bytes = json::write(records);
  std::filesystem::path temp = path;
  temp.replace_extension("tmp");
  std::FILE* file = std::fopen(temp.c_str(), "wbe");
  if (!file) return;
  const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
  const bool closed = std::fclose(file) == 0;
  if (!written || !closed) return;
  std::error_code ec;
  std::filesystem::rename(temp, path, ec);
}

uint64_t unix_now() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
  return seconds < 0 ? 0 : static_cast<uint64_t>(seconds);
}

}  // namespace tovik::agent
