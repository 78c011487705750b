// The one event through which the web interface follows a tool launch:
// "tool-download-progress", whose payload is a ToolDownloadProgress with
// its eleven members always present, in their declared order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json/record.h"
#include "desktop/app/app_state.h"

namespace tovik::desktop {

inline constexpr std::string_view kToolDownloadProgressEvent = "tool-download-progress";

struct ToolDownloadProgress {
  std::string module_id;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  uint64_t bytes_per_second = 0;
  uint64_t eta_seconds = 0;
  std::string phase;          // queued, download, verify, install, launch, complete, failed
  std::string resource_type;  // queue, tool, component
  std::string resource_name;
  uint64_t resource_index = 0;
  uint64_t resource_total = 0;
  uint64_t queue_position = 0;
};

constexpr auto json_record(std::type_identity<ToolDownloadProgress>) {
  using namespace json;
  using P = ToolDownloadProgress;
  return record<P>("ToolDownloadProgress", field("module_id", &P::module_id), field("downloaded", &P::downloaded),
                   field("total", &P::total), field("bytes_per_second", &P::bytes_per_second),
                   field("eta_seconds", &P::eta_seconds), field("phase", &P::phase),
                   field("resource_type", &P::resource_type), field("resource_name", &P::resource_name),
                   field("resource_index", &P::resource_index), field("resource_total", &P::resource_total),
                   field("queue_position", &P::queue_position));
}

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
