/*
 * Sends queued diagnostic events to the server from a detached background thread that runs one
 * cycle after each pause. A cycle checks the policy, takes a due batch, posts it with the
 * session's token, and then removes the batch on success or defers it. The queue's lock is held
 * only inside the store's calls, not during the request, so the queue stays usable while a reply
 * is awaited.
 */
#include "desktop/diagnostics/upload.h"

#include <cstdio>
#include <exception>
#include <optional>
#include <system_error>
#include <thread>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/diagnostics/store.h"

namespace tovik::desktop {

std::string diagnostics_upload_url(std::string_view server) {
  while (server.ends_with('/')) server.remove_suffix(1);
  std::string url(server);
  url += kDesktopDiagnosticsPath;
  return url;
}

UploadCycle upload_diagnostics_cycle(AppState& state, net::HttpClient& client) {
  const DesktopDiagnostics& store = state.diagnostics;
  if (!current_diagnostic_policy(store).enabled) {
    clear_diagnostic_queue(*store.queue);
    return UploadCycle::kQueueCleared;
  }
  std::optional<DiagnosticBatch> batch = take_diagnostic_batch(*store.queue);
  if (!batch) return UploadCycle::kNothingDue;
  // A policy that turned recording off meanwhile drops the batch too.
  if (!current_diagnostic_policy(store).enabled) {
    // The taken entries are still in the queue, so clearing it discards them as well.
    clear_diagnostic_queue(*store.queue);
    return UploadCycle::kQueueCleared;
  }
  const std::optional<SessionData> session = state.session.current.copy();
  if (!session) {
    defer_diagnostic_batch(*store.queue, batch->ids);
    return UploadCycle::kDeferredSignedOut;
  }

  net::HttpRequest request;
  request.method = "POST";
  request.url = diagnostics_upload_url(state.server);
  request.headers = {{"Authorization", "Bearer " + session->access_token}, {"Content-Type", "application/json"}};
  // The events are moved out; the ids stay in batch for the deferral or removal below.
  request.body = json::write(DiagnosticUploadBody{std::move(batch->events), batch->version});
  request.body_limit = 0;  // the reply's body is never read
  auto response = client.send(request);
  // No token refresh here: a rejected token only defers the batch.
  if (!response || response->status < 200 || response->status > 299) {
    defer_diagnostic_batch(*store.queue, batch->ids);
    return UploadCycle::kDeferred;
  }
  // Removal waits for a 2xx reply, so events whose reply was lost are sent again.
  remove_uploaded_diagnostics(*store.queue, batch->ids);
  return UploadCycle::kUploaded;
}

void upload_diagnostics_loop(const std::shared_ptr<AppState>& state, const std::stop_token& stop) {
  net::HttpSettings settings;
  settings.timeout = kDiagnosticsUploadTimeout;
  settings.ca_file = state->deployment.ca_file.string();
  auto client = net::HttpClient::create(settings);
  if (!client) return;
  while (!stop.stop_requested()) {
    state->clock->sleep_for(kDiagnosticsUploadPause);
    // A stop asked for during the pause must not start another cycle.
    if (stop.stop_requested()) break;
    // An exception leaving the thread's function would end the process; a batch already taken
    // comes due again later.
    try {
      (void)upload_diagnostics_cycle(*state, **client);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "diagnostics upload failed: %s\n", e.what());
    }
  }
}

Status start_diagnostics_upload(std::shared_ptr<AppState> state) {
  try {
    // The thread owns a share of the state, which stays alive after the caller lets go.
    std::thread([state = std::move(state)] { upload_diagnostics_loop(state); }).detach();
  } catch (const std::system_error& e) {
    return tovik::system_error(e.code()).context("start a thread");
  }
  return {};
}

}  // namespace tovik::desktop
