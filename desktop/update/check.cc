/*
 * Finds out whether a newer desktop release exists and gets its installer on the way.
 * check_desktop_update picks the channel, asks the update endpoint, and then either reports a
 * verified installer in the cache as ready or starts a background download. The preview channel is
 * kept only for a user the server confirms as an admin.
 */
#include "desktop/update/check.h"

#include "base/url.h"
#include "desktop/app/app_state.h"
#include "desktop/services/api_client.h"
#include "desktop/services/preferences.h"
#include "desktop/storage/current_root.h"
#include "desktop/update/download.h"

namespace tovik::desktop {

namespace {

bool signed_in_admin(AppState& state) {
  // A failed request or an answer of another shape counts as no admin.
  auto me = send_authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt);
  if (!me || !me->is_object()) return false;
  auto user = me->find("user");
  if (user == me->end() || !user->is_object()) return false;
  auto admin = user->find("is_admin");
  return admin != user->end() && admin->is_boolean() && admin->get<bool>();
}

}  // namespace

Result<std::string> select_update_channel(AppState& state) {
  if (load_preferences(state.config_dir).preview_enabled && !signed_in_admin(state)) {
    // The preferences are loaded again after the request, so a change saved while it ran is not
    // overwritten with older values. Switching preview off is saved, so it lasts beyond this
    // check.
    Preferences preferences = load_preferences(state.config_dir);
    preferences.preview_enabled = false;
    TOVIK_TRY(save_preferences(state.config_dir, preferences));
  }
  return std::string(load_preferences(state.config_dir).preview_enabled ? "preview" : "stable");
}

Result<std::optional<UpdaterRelease>> check_for_desktop_release(AppState& state, std::string_view channel) {
  const std::string endpoint = state.server + std::string(kUpdateEndpointPath) + std::string(channel);
  auto url = parse_url(endpoint);
  if (!url) return std::move(url).error();
  Headers headers;
  // Without a session the check still runs, just without the header.
  if (auto session = current_session(state)) headers.emplace_back("Authorization", "Bearer " + session->access_token);
  Updater updater(endpoint, std::move(headers));
  return updater.check(*state.http);
}

std::filesystem::path update_cache_folder(AppState& state) {
  return state.storage.location.current() / kUpdateCacheFolder;
}

Result<std::optional<DesktopUpdateStatus>> check_desktop_update(AppState& state) {
  if (state.storage.migration_in_progress) return Error(std::string(kStorageMigrating));
  auto channel = select_update_channel(state);
  TOVIK_TRY(channel);
  auto release = check_for_desktop_release(state, *channel);
  TOVIK_TRY(release);
  if (!*release) return std::optional<DesktopUpdateStatus>();
  auto update = parse_update_release(std::move(**release));
  TOVIK_TRY(update);
  // The status is copied because the update itself is moved into the download below.
  DesktopUpdateStatus status = update->status;
  const auto installer = update_installer_path(update_cache_folder(state), status.version);
  if (verify_update_installer(installer, *update, state.deployment)) {
    status.ready = true;
    return std::optional<DesktopUpdateStatus>(status);
  }
  const bool started = start_background_update_download(state, std::move(*update));
  // A start that was refused still reports downloading if the shared state says a download is
  // running.
  status.downloading = started || state.update.downloading;
  return std::optional<DesktopUpdateStatus>(status);
}

}  // namespace tovik::desktop
