/*
 * Fetches the tool catalogue of the channel chosen in the preferences, merges the running status
 * into it and keeps a copy in the cache. set_preview_mode fetches no catalogue; it changes the
 * preference that the next catalog call reads.
 */
#include "desktop/services/catalog.h"

#include "desktop/app/app_state.h"
#include "desktop/services/api_client.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session_state.h"

namespace tovik::desktop {

namespace {

Json merged_and_cached(AppState& state, std::string_view path, Json value) {
  state.neighbours.merge_runtime_status(state.server, value);
  // Stored after the merge, under the path with its channel, so preview and stable replies do not
  // overwrite each other.
  state.catalog.replies.with([&](std::map<std::string, Json>& cache) { cache[std::string(path)] = value; });
  return value;
}

}  // namespace

Result<Json> catalog(AppState& state) {
  const bool preview = load_preferences(state.config_dir).preview_enabled;
  const std::string_view path = preview ? kPreviewCatalogPath : kStableCatalogPath;
  auto reply = send_authorized_request(state, "GET", path, std::nullopt);
  if (reply) return merged_and_cached(state, path, std::move(*reply));
  if (!preview) return std::move(reply).error();

  // Saved before the stable fetch, so preview stays off even if that fetch fails as well.
  Preferences preferences = load_preferences(state.config_dir);
  preferences.preview_enabled = false;
  TOVIK_TRY(save_preferences(state.config_dir, preferences));
  auto stable = send_authorized_request(state, "GET", kStableCatalogPath, std::nullopt);
  TOVIK_TRY(stable);
  return merged_and_cached(state, kStableCatalogPath, std::move(*stable));
}

Result<Json> set_preview_mode(AppState& state, bool enabled) {
  if (enabled) {
    auto me = send_authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt);
    TOVIK_TRY(me);
    // A reply without a user, or with a role that cannot be told, counts as not an administrator.
    // Switching preview off skips this check.
    const bool admin = me->is_object() && me->contains("user") && user_is_admin((*me)["user"]).value_or(false);
    if (!admin) return Error(std::string(kAdminsOnly));
  }
  Preferences preferences = load_preferences(state.config_dir);
  preferences.preview_enabled = enabled;
  TOVIK_TRY(save_preferences(state.config_dir, preferences));
  return Json();
}

}  // namespace tovik::desktop
