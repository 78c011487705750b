// The tool catalogue of the current channel, with each tool's running
// status, and the administrators' switch to the preview channel.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

inline constexpr std::string_view kPreviewCatalogPath = "/api/v1/catalog?channel=preview";
inline constexpr std::string_view kStableCatalogPath = "/api/v1/catalog?channel=stable";
inline constexpr std::string_view kAdminsOnly = "只有管理员可以使用预览版本";

// Always fetches; a failed preview fetch turns preview off and falls back
// to the stable channel.
Result<Json> catalog(AppState& state);
Result<Json> set_preview_mode(AppState& state, bool enabled);

}  // namespace tovik::desktop
