// The desktop update check: the channel, the query of the update endpoint
// and the command `check_desktop_update`.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/update/release.h"
#include "desktop/update/updater.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kStorageMigrating = "存储位置正在迁移，请稍候";
inline constexpr std::string_view kUpdateEndpointPath =
    "/api/v1/desktop-updates/{{target}}/{{arch}}/{{current_version}}?channel=";

// "preview" when the preferences turn it on and the signed-in user is an
// administrator (GET /api/v1/auth/me answers `user.is_admin` true); else
// "stable". A user who is not one (or a failed request, signed out
// included) has preview turned off in preferences.json, whose save failure
// is the error.
Result<std::string> select_update_channel(AppState& state);

// Queries the endpoint of `channel` on the state's server, with
// "Authorization: Bearer <access token>" when signed in. None: no update.
// Errors: the endpoint's URL error, the updater's.
Result<std::optional<UpdaterRelease>> check_for_desktop_release(AppState& state, std::string_view channel);

// <current storage root>/desktop-update-cache.
std::filesystem::path update_cache_folder(AppState& state);

// Null when no update is offered; else the release's status: ready when
// the cached installer verifies, otherwise the background download is
// started (or is already running) and the status says downloading.
// Refused during a storage migration ("存储位置正在迁移，请稍候").
Result<std::optional<DesktopUpdateStatus>> check_desktop_update(AppState& state);

}  // namespace tovik::desktop
