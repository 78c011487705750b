// The diagnostics upload thread: every 5 seconds it looks at the policy in
// force, takes the next batch of due events and posts it to the platform
// with the signed-in session's token. A 2xx reply removes the batch; any
// other outcome only defers it, and nothing about a failure is shown.
#pragma once

#include <chrono>
#include <memory>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/json/basics.h"
#include "base/json/record.h"
#include "net/http_client.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kDesktopDiagnosticsPath = "/api/v1/diagnostics/desktop";
inline constexpr std::chrono::seconds kDiagnosticsUploadPause{5};
inline constexpr std::chrono::seconds kDiagnosticsUploadTimeout{20};

// The upload's body; members in sorted order.
struct DiagnosticUploadBody {
  std::vector<json::Json> events;
  std::string version;
};

constexpr auto json_record(std::type_identity<DiagnosticUploadBody>) {
  using namespace json;
  using B = DiagnosticUploadBody;
  return record<B>("DiagnosticUploadBody", field("events", &B::events), field("version", &B::version));
}

// What one cycle did.
enum class UploadCycle {
  kQueueCleared,  // recording is off: the queue was emptied
  kNothingDue,
  kDeferredSignedOut,  // no session: the batch waits
  kDeferred,           // the platform did not take it (transport or status)
  kUploaded,           // a 2xx reply: the batch left the queue
};

// The address of the upload: the server without its trailing "/" signs.
std::string diagnostics_upload_url(std::string_view server);

// One cycle without the pause, as the loop runs it.
UploadCycle upload_diagnostics_cycle(AppState& state, net::HttpClient& client);

// The thread body: builds its own client (20-second time-out, the
// deployment's CA file) and runs a cycle after every pause of the state's
// clock until `stop` is requested, which the program never does. A client
// that cannot be built ends it silently; anything thrown inside a cycle is
// written to standard error and the next cycle follows.
void upload_diagnostics_loop(const std::shared_ptr<AppState>& state, const std::stop_token& stop = {});

// Starts the loop on a detached thread holding its own reference to the
// state. A thread that cannot be started is "start a thread" over the
// system's reason, for the start-up to stop on.
Status start_diagnostics_upload(std::shared_ptr<AppState> state);

}  // namespace tovik::desktop
