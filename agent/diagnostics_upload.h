// The diagnostics upload thread: every few seconds it takes the next batch
// of due records of one tool process, posts it to the platform and then
// drops the uploaded records or gives them a later try.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "agent/agent_queue.h"
#include "agent/agent_state.h"
#include "agent/platform_api.h"
#include "base/json/basics.h"

namespace tovik::agent {

inline constexpr std::string_view kRuntimeDiagnosticsPath = "/api/v1/diagnostics/runtime";
inline constexpr uint64_t kUploadRetrySeconds = 900;

inline constexpr std::chrono::milliseconds kUploadPause{5000};

struct UploadSettings {
  std::chrono::milliseconds pause = kUploadPause;  // before each batch
  std::function<uint64_t()> now = unix_now;        // Unix seconds
};

// A test-only setting of the agent program: TOVIK_AGENT_TEST_UPLOAD_PAUSE_MS
// shortens the pause to that many milliseconds (1 to 5000), so end-to-end
// tests need not wait for real five-second rounds. Unset, or any other
// value, keeps the five seconds.
inline constexpr const char* kUploadPauseVariable = "TOVIK_AGENT_TEST_UPLOAD_PAUSE_MS";
UploadSettings upload_settings_from_environment();

// {"events":[...],"process_id":N}: the batch's events in batch order and
// the process they all come from.
json::Json runtime_batch_body(const std::vector<QueuedDiagnostic>& batch);

// One round without the pause: take a batch, post it, apply the outcome by
// record id (records queued meanwhile are not touched) and save the queue.
// False when nothing was due.
bool upload_runtime_batch(const std::string& server, net::HttpClient& client, AgentQueue& queue,
                          const UploadSettings& settings);

// The thread body: rounds until the process ends or `stop` is requested.
// A failed upload is part of the protocol and stays silent; anything thrown
// inside a round is written to standard error and the next round follows,
// so the uploader never stops by itself.
void upload_runtime_diagnostics(const std::string& server, const std::shared_ptr<net::HttpClient>& client,
                                const std::shared_ptr<AgentQueue>& queue, const UploadSettings& settings = {},
                                const std::stop_token& stop = {});

// Starts the detached upload thread; failing to start it ends the process.
void start_diagnostics_uploader(std::string server, std::shared_ptr<net::HttpClient> client,
                                std::shared_ptr<AgentQueue> queue, UploadSettings settings = {});

}  // namespace tovik::agent
