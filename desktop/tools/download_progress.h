// The one event through which the web interface follows a tool launch:
// "tool-download-progress", whose payload is a ToolDownloadProgress with
// its eleven members always present, in their declared order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/app/app_state.h"

namespace tovik::desktop {

inline constexpr std::string_view kToolDownloadProgressEvent = "tool-download-progress";

// What a package's progress events say it is: "tool" with an empty name and
// 0, 0 for a tool package; "component", the component id, its position
// among the tool's components (from 1) and their count for a component.
struct ProgressLabels {
  std::string resource_type = "tool";
  std::string resource_name;
  uint64_t resource_index = 0;
  uint64_t resource_total = 0;
};

// Emits one event with `queue_position` 0 through the state's emitter,
// from any thread. Delivery failures, and a state without a window, are
// ignored: progress never changes the outcome of the work it reports.
void emit_download_progress(const AppState& app, std::string_view module_id, uint64_t downloaded, uint64_t total,
                            std::string_view phase, uint64_t bytes_per_second, uint64_t eta_seconds,
                            std::string_view resource_type, std::string_view resource_name, uint64_t resource_index,
                            uint64_t resource_total);

}  // namespace tovik::desktop
