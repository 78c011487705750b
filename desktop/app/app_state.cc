/*
 * Builds the desktop's shared state at start-up and gives up at the first step that returns an
 * error, except that a saved session that cannot be loaded is passed over. The order carries
 * dependencies: the private folder comes before the files kept in it, the session before the
 * device identity that takes it as input, and the device fingerprint before the diagnostics that
 * are loaded with it. The flag claim and the session save used later also live here.
 */
#include "desktop/app/app_state.h"

#include <system_error>

#include "base/text.h"
#include "desktop/services/preferences.h"
#include "platform/paths.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

std::optional<FlagClaim> FlagClaim::claim(std::atomic<bool>& flag) {
  bool expected = false;
  // The test and the set are one atomic step, so of several callers racing for a clear flag one
  // gets the claim and the others get none.
  if (!flag.compare_exchange_strong(expected, true)) return std::nullopt;
  return FlagClaim(flag);
}

Status SessionStore::save(const SessionData& record) const {
  if (before_save) before_save(path);
  return save_session(path, record);
}

namespace {

Result<std::shared_ptr<AppState>> open(StartOptions& options) {
  auto state = std::make_shared<AppState>();
  state->config_dir = options.config_dir;
  TOVIK_TRY(storage::create_private_folders(state->config_dir));

  state->session.path = state->config_dir / "session.dat";
  state->storage.location.set_fallback(state->config_dir / "storage");
  state->credentials_path = state->config_dir / "credentials.dat";
  Preferences preferences = load_preferences(state->config_dir);
  TOVIK_TRY(migrate_legacy_remembered_email(state->config_dir, state->credentials_path, preferences));
  if (preferences.auto_login) {
    auto saved = load_session(state->session.path);
    if (saved) state->session.current.set(std::move(*saved));
  }

  // A local copy, so that the pointer passed on the next line stays valid without holding the
  // record's mutex; it is null when no session was loaded.
  const std::optional<SessionData> saved = state->session.current.copy();
  auto device = load_or_create_device_identity(state->config_dir, saved ? &*saved : nullptr, current_device_name());
  TOVIK_TRY(device);
  state->device = std::move(*device);

  if (options.server) {
    state->server = *options.server;
  } else if (auto env = platform::get_env("TOVIK_DESKTOP_SERVER"); env && is_valid_utf8(*env)) {
    // Unchanged, even empty; bytes that are no text name no server.
    state->server = *env;
  } else {
    state->server = options.deployment.server;
  }
  state->clock = options.clock;
  state->deployment = options.deployment;
  auto diagnostics =
      load_desktop_diagnostics(state->config_dir, TOVIK_VERSION, state->device.fingerprint, state->clock);
  TOVIK_TRY(diagnostics);
  state->diagnostics = std::move(*diagnostics);
  net::HttpSettings http_settings = options.http;
  http_settings.ca_file = options.deployment.ca_file.string();
  auto http = net::HttpClient::create(http_settings);
  TOVIK_TRY(http);
  state->http = std::move(*http);
  return state;
}

}  // namespace

Result<std::shared_ptr<AppState>> open_app_state(StartOptions options) {
  return open(options).context("initialize Tovik Pellacor");
}

}  // namespace tovik::desktop
