/*
 * Takes the session through sign-in, start-up, validation and sign-out, keeping the record in
 * memory and its file in step. The code here changes the two together under the session's store
 * lock and sends its requests outside that lock. When a check with the platform fails, only an
 * error saying that the session has ended signs the user out locally; after other errors the
 * session stays. The start-up reply joins the session with the preferences and remembered accounts
 * read from disk.
 */
#include "desktop/services/session_state.h"

#include <mutex>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/diagnostics/policy_sync.h"
#include "desktop/diagnostics/store.h"
#include "desktop/services/api_client.h"
#include "desktop/services/device.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

// Empty unless the user is an object whose is_admin is a real boolean; a 1 or "true" does not
// count. Sign-in takes the empty result as false.
std::optional<bool> user_is_admin(const Json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("is_admin");
  if (it == user.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

namespace {

struct SessionState {
  bool authenticated = false;
  Json user;
  bool preview_enabled = false;
  bool remember_credentials = true;
  std::string remembered_email;
  std::string remembered_password;
  std::vector<std::string> saved_accounts;
  bool auto_login = true;
};

constexpr auto json_record(std::type_identity<SessionState>) {
  using namespace json;
  using S = SessionState;
  return record<S>(
      "SessionState", field("authenticated", &S::authenticated), field("user", &S::user),
      field("preview_enabled", &S::preview_enabled), field("remember_credentials", &S::remember_credentials),
      field("remembered_email", &S::remembered_email), field("remembered_password", &S::remembered_password),
      field("saved_accounts", &S::saved_accounts), field("auto_login", &S::auto_login));
}

// The local sign-out when the platform has ended the session: only the
// session and its file go.
Status end_session_locally(AppState& state) {
  // Held over both steps, so that a save under the same lock cannot bring the file back between
  // them.
  std::lock_guard store(state.session.store_lock);
  state.session.current.set(std::nullopt);
  return storage::remove_file_if_exists(state.session.path);
}

}  // namespace

Status complete_sign_in(AppState& state, std::string_view email, std::string_view password, const AuthResponse& auth,
                        bool remember_credentials, bool auto_login) {
  SessionData session;
  session.server = state.server;
  session.access_token = auth.access_token;
  session.refresh_token = auth.refresh_token;
  // The reply gives a lifetime, the session keeps a point in time: at 1000 with 3600 seconds to
  // live, 4600. Saturating keeps a huge lifetime from overflowing.
  session.access_expires_at = saturating_add(state.clock->unix_seconds(), auth.expires_in);
  session.device_id = state.device.device_id;
  session.fingerprint = state.device.fingerprint;
  session.email = std::string(email);
  session.is_admin = user_is_admin(auth.user).value_or(false);

  // Loaded before the changes because saving rewrites the whole file; preview_enabled is carried
  // over this way.
  Preferences preferences = load_preferences(state.config_dir);
  // A failure in this or a later file step returns before the session in memory is replaced, but
  // files already written stay changed.
  TOVIK_TRY(update_remembered_accounts(state.credentials_path, email, password, remember_credentials));
  preferences.remember_credentials = remember_credentials;
  preferences.auto_login = auto_login;
  TOVIK_TRY(save_preferences(state.config_dir, preferences));
  std::lock_guard store(state.session.store_lock);
  // Without automatic sign-in the new session lives in memory only, and the file of an earlier one
  // is removed.
  if (auto_login) {
    TOVIK_TRY(state.session.save(session));
  } else {
    TOVIK_TRY(storage::remove_file_if_exists(state.session.path));
  }
  // Replies kept from before the sign-in are dropped before the new session becomes current.
  state.catalog.replies.set({});
  state.session.current.set(std::move(session));
  return {};
}

// A missing user becomes JSON null. The saved accounts are normalized again and listed by e-mail
// only; a password appears just for the remembered account.
std::string build_session_state(bool authenticated, const std::optional<Json>& user, const Preferences& preferences,
                                const RememberedCredentials& store) {
  SessionState s;
  s.authenticated = authenticated;
  s.user = user.value_or(Json());
  s.preview_enabled = preferences.preview_enabled;
  s.remember_credentials = preferences.remember_credentials;
  s.auto_login = preferences.auto_login;
  s.remembered_email = store.email;
  s.remembered_password = store.password;
  for (const SavedAccount& a : normalize_saved_accounts(store).accounts) s.saved_accounts.push_back(a.email);
  return json::write(s);
}

Result<std::string> bootstrap(AppState& state) {
  const Preferences preferences = load_preferences(state.config_dir);
  const RememberedCredentials store = load_remembered_credentials(state.credentials_path, preferences);
  if (!state.session.current.copy()) return build_session_state(false, std::nullopt, preferences, store);

  // Copied before the request, so the reply for an unreachable platform can still name the
  // account.
  const std::optional<SessionData> kept = state.session.current.copy();
  auto me = send_authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt);
  if (!me) {
    if (is_session_ended_error(me.error())) {
      TOVIK_TRY(end_session_locally(state));
      return build_session_state(false, std::nullopt, preferences, store);
    }
    // The platform cannot confirm the session now; the stored one stands.
    std::optional<Json> user;
    if (kept) user = Json{{"email", kept->email}, {"is_admin", kept->is_admin}};
    return build_session_state(true, user, preferences, store);
  }

  (void)sync_diagnostic_policy(state, *me);
  auto claim = read_pending_referral(state.config_dir / kPendingReferralFile);
  // The first test covers a failed read, the second a missing file; neither stops the start.
  if (claim && *claim) {
    auto claimed =
        send_authorized_request(state, "POST", "/api/v1/agent/referral/claim", Json{{"referral_claim", **claim}});
    // Deleted only after the request succeeded, so a failed claim is tried again at a later start.
    if (claimed) remove_pending_referral(state.config_dir);
  }
  (void)send_authorized_request(state, "POST", "/api/v1/auth/session-opened", std::nullopt);
  std::optional<Json> user;
  if (me->is_object() && me->contains("user")) user = (*me)["user"];
  return build_session_state(true, user, preferences, store);
}

Result<Json> validate_session(AppState& state) {
  if (!state.session.current.copy()) return Json{{"valid", false}};
  auto me = send_authorized_request(state, "GET", "/api/v1/auth/me", std::nullopt);
  if (me) {
    (void)sync_diagnostic_policy(state, *me);
    return Json{{"valid", true}};
  }
  // Other errors are returned as such, so the caller can tell "could not check" from "no longer
  // valid".
  if (!is_session_ended_error(me.error())) return std::move(me).error();
  TOVIK_TRY(end_session_locally(state));
  return Json{{"valid", false}};
}

Result<Json> logout(AppState& state) {
  // Sent while the session is still set, since the request is made in its name. The outcome is
  // ignored, so signing out also works offline.
  if (state.session.current.copy()) (void)send_authorized_request(state, "POST", "/api/v1/auth/logout", std::nullopt);
  {
    // From clearing the record to deleting its file: no save in between.
    std::lock_guard store(state.session.store_lock);
    state.session.current.set(std::nullopt);
    // Back to a default policy, so the one applied for this session does not outlast it.
    apply_diagnostic_policy(state.diagnostics, DesktopDiagnosticPolicy{});
    state.catalog.replies.set({});
    // If the deletion fails, memory is already signed out, and the return skips the preferences
    // below.
    TOVIK_TRY(storage::remove_file_if_exists(state.session.path));
  }
  Preferences preferences = load_preferences(state.config_dir);
  // Signing out switches off the preview but leaves the other switches and the remembered accounts
  // as they were.
  preferences.preview_enabled = false;
  TOVIK_TRY(save_preferences(state.config_dir, preferences));
  return Json();
}

}  // namespace tovik::desktop
