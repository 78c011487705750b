/*
 * Moves queued diagnostics to the platform from one background thread. Each round copies a batch
 * out of the shared queue, posts it with no lock held, then locks the queue to drop or postpone
 * those records and saves it. Records are matched by id, since other threads may change the queue
 * during the request. Client and queue are shared pointers, so the detached thread keeps them
 * alive.
 */
#include "agent/diagnostics_upload.h"

#include <condition_variable>
#include <cstdio>
#include <exception>
#include <mutex>
#include <thread>

#include "platform/paths.h"

namespace tovik::agent {

// The process id is read from the first record alone, so a batch must not mix processes; an empty
// batch gives id 0. A null event is still added, which keeps one entry per record.
json::Json runtime_batch_body(const std::vector<QueuedDiagnostic>& batch) {
  json::Json events = json::Json::array();
  for (const QueuedDiagnostic& r : batch) events.push_back(r.event);
  return json::Json{{"events", std::move(events)}, {"process_id", batch.empty() ? 0 : batch.front().process_id}};
}

bool upload_runtime_batch(const std::string& server, net::HttpClient& client, AgentQueue& queue,
                          const UploadSettings& settings) {
  // These are copies: references into queue.records could dangle once another thread changes the
  // list during the request.
  const std::vector<QueuedDiagnostic> batch = take_runtime_batch(queue, settings.now());
  if (batch.empty()) return false;
  std::vector<std::string> ids;
  ids.reserve(batch.size());
  for (const QueuedDiagnostic& r : batch) ids.push_back(r.id);

  // The queue lock is free while the request runs.
  const bool uploaded = post_platform_api(server, client, kRuntimeDiagnosticsPath, runtime_batch_body(batch)).ok();
  // Counted from the end of the request: a post that fails at second 1000 is retried from 1900.
  // Saturating matters because a wrapped sum would be a small time that is already due.
  const uint64_t retry_at = uploaded ? 0 : saturating_add(settings.now(), kUploadRetrySeconds);
  // Held until the save is done, so the file gets the list exactly as this round left it.
  std::lock_guard lock(queue.mutex);
  if (uploaded) {
    retain_not_uploaded(queue.records, ids);
  } else {
    reschedule_records(queue.records, ids, retry_at);
  }
  save_agent_queue(queue.records, queue.path);
  return true;
}

void upload_runtime_diagnostics(const std::string& server, const std::shared_ptr<net::HttpClient>& client,
                                const std::shared_ptr<AgentQueue>& queue, const UploadSettings& settings,
                                const std::stop_token& stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  for (;;) {
    {
      // The mutex guards no data; the wait just needs one. Nothing notifies and the predicate
      // stays false, so only the end of the pause or a stop request ends the wait.
      std::unique_lock lock(mutex);
      wake.wait_for(lock, stop, settings.pause, [] { return false; });
    }
    if (stop.stop_requested()) return;
    // An exception leaving a thread's function would end the whole process, so each round catches
    // its own.
    try {
      upload_runtime_batch(server, *client, *queue, settings);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "diagnostics upload failed: %s\n", e.what());
    } catch (...) {
      std::fprintf(stderr, "diagnostics upload failed: unknown exception\n");
    }
  }
}

UploadSettings upload_settings_from_environment() {
  UploadSettings settings;
  const auto text = platform::get_env(kUploadPauseVariable);
  // Four digits at most keep the sum below at 9999 or less, so it cannot overflow. "250" builds up
  // as 2, 25, 250; "5001" parses but fails the range check, as does "0".
  if (!text || text->empty() || text->size() > 4) return settings;
  uint32_t ms = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') return settings;
    ms = ms * 10 + static_cast<uint32_t>(c - '0');
  }
  if (ms >= 1 && ms <= kUploadPause.count()) settings.pause = std::chrono::milliseconds(ms);
  return settings;
}

// The default stop_token has no stop source behind it, so this thread runs until the process ends.
void start_diagnostics_uploader(std::string server, std::shared_ptr<net::HttpClient> client,
                                std::shared_ptr<AgentQueue> queue, UploadSettings settings) {
  // std::thread throws when it cannot start; uncaught here, that ends the
  // agent, which must not run without its uploader.
  std::thread(upload_runtime_diagnostics, std::move(server), std::move(client), std::move(queue), std::move(settings),
              std::stop_token{})
      .detach();
}

}  // namespace tovik::agent
