/*
 * Builds one progress record from the caller's numbers and labels, turns it into JSON text and
 * hands that to the state's event emitter. The result of the emit is dropped, so the caller learns
 * nothing of it.
 */
#include "desktop/tools/download_progress.h"

#include "base/json/writer.h"

namespace tovik::desktop {

void emit_download_progress(const AppState& app, std::string_view module_id, uint64_t downloaded, uint64_t total,
                            std::string_view phase, uint64_t bytes_per_second, uint64_t eta_seconds,
                            std::string_view resource_type, std::string_view resource_name, uint64_t resource_index,
                            uint64_t resource_total) {
  // Without an emitter no record is built, so callers need no check of their own.
  if (!app.events) return;
  ToolDownloadProgress progress;
  progress.module_id = std::string(module_id);
  progress.downloaded = downloaded;
  progress.total = total;
  progress.bytes_per_second = bytes_per_second;
  progress.eta_seconds = eta_seconds;
  progress.phase = std::string(phase);
  progress.resource_type = std::string(resource_type);
  progress.resource_name = std::string(resource_name);
  progress.resource_index = resource_index;
  progress.resource_total = resource_total;
  // Not a real place in line: emit_queue_positions reports those and fills its own record.
  progress.queue_position = 0;
  (void)app.events->emit(kToolDownloadProgressEvent, EventPayload::from_text(json::write(progress)));
}

}  // namespace tovik::desktop
