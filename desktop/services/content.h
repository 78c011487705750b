// Launcher content (branding with the window icon, content, announcements,
// community), feedback, and the gateway to the points API.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

// The commands' argument records: camelCase keys, in the order they are
// checked.

struct PreviewModeArgs {
  bool enabled = false;
};
constexpr auto json_record(std::type_identity<PreviewModeArgs>) {
  return json::record<PreviewModeArgs>("PreviewModeArgs", json::field("enabled", &PreviewModeArgs::enabled));
}

struct AnnouncementArgs {
  int64_t id = 0;
};
constexpr auto json_record(std::type_identity<AnnouncementArgs>) {
  return json::record<AnnouncementArgs>("AnnouncementArgs", json::field("id", &AnnouncementArgs::id));
}

struct FeedbackArgs {
  Json payload;  // any JSON value, null included; required
};
constexpr auto json_record(std::type_identity<FeedbackArgs>) {
  return json::record<FeedbackArgs>("FeedbackArgs", json::field("payload", &FeedbackArgs::payload));
}

struct PointsRequestArgs {
  std::string path;
  std::optional<Json> payload;
};
constexpr auto json_record(std::type_identity<PointsRequestArgs>) {
  using namespace json;
  return record<PointsRequestArgs>("PointsRequestArgs", field("path", &PointsRequestArgs::path),
                                   field("payload", &PointsRequestArgs::payload));
}

// Public; also applies the platform's software icon to window "main" when
// its address and image pass the checks (any icon failure is silent).
Result<Json> platform_branding(AppState& state);
Result<Json> mark_announcement_read(AppState& state, int64_t id);

inline constexpr std::string_view kInvalidPointsEndpoint = "Invalid points endpoint";

// Under "/api/v1/points/", with no ".." (also written with %2e) and no
// backslash.
Status check_points_path(std::string_view path);
// GET without a payload, POST with one.
Result<Json> points_request(AppState& state, std::string_view path, const std::optional<Json>& payload);

}  // namespace tovik::desktop
