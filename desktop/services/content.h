// Launcher content (branding with the window icon, content, announcements,
// community), feedback, and the gateway to the points API.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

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
