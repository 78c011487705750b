/*
 * Sends the e-mail code, sign-in, registration and password reset requests through
 * send_public_request, so none of them carries an access token. Sign-in and registration differ
 * only in path and body; both end in one helper that adds the referral claim, decodes the reply
 * and passes it to complete_sign_in. Of the reset calls only confirm_password_reset goes on to
 * local files, and only after the platform has accepted the new password.
 */
#include "desktop/services/account_commands.h"

#include "desktop/app/app_state.h"
#include "desktop/services/api_client.h"
#include "desktop/services/device.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session_state.h"

namespace tovik::desktop {

namespace {

// An absent value becomes an explicit null, so the key is in the body either way.
Json text_or_null(const std::optional<std::string>& text) { return text ? Json(*text) : Json(); }

// Sends a sign-in or registration and completes it. The pending referral is
// read first: an invalid one stops the command before anything is sent.
Result<Json> sign_in(AppState& state, std::string_view path, Json body, const std::string& email,
                     const std::string& password, bool remember_credentials, bool auto_login) {
  auto claim = read_pending_referral(state.config_dir / kPendingReferralFile);
  TOVIK_TRY(claim);
  body["referral_claim"] = text_or_null(*claim);
  auto reply = send_public_request(state, "POST", path, body);
  TOVIK_TRY(reply);
  auto auth = json::decode_value<AuthResponse>(*reply);
  TOVIK_TRY(auth);
  TOVIK_TRY(complete_sign_in(state, email, password, *auth, remember_credentials, auto_login));
  // Reached only when complete_sign_in has succeeded: each earlier failure returns first and keeps
  // the referral file for the next attempt.
  remove_pending_referral(state.config_dir);
  // Only the user part is answered; the tokens stay out of the command's result.
  return auth->user;
}

}  // namespace

Result<Json> send_email_code(AppState& state, const std::string& email, const std::string& purpose) {
  return send_public_request(state, "POST", "/api/v1/auth/email-code",
                             Json{{"device_id", state.device.device_id}, {"email", email}, {"purpose", purpose}});
}

Result<Json> login(AppState& state, const LoginArgs& a) {
  Json body = {{"device_id", state.device.device_id},
               {"device_name", state.device.device_name},
               {"email", a.email},
               {"fingerprint", state.device.fingerprint},
               {"password", a.password},
               {"replacement_code", text_or_null(a.replacement_code)}};
  // The body is moved away here, so complete_sign_in gets the e-mail and password from the
  // arguments.
  return sign_in(state, "/api/v1/auth/login", std::move(body), a.email, a.password, a.remember_credentials,
                 a.auto_login);
}

Result<Json> register_account(AppState& state, const RegisterArgs& a) {
  Json body = {{"code", a.code},
               {"device_id", state.device.device_id},
               {"device_name", state.device.device_name},
               {"email", a.email},
               {"fingerprint", state.device.fingerprint},
               {"invitation_code", text_or_null(a.invitation_code)},
               {"password", a.password}};
  return sign_in(state, "/api/v1/auth/register", std::move(body), a.email, a.password, a.remember_credentials,
                 a.auto_login);
}

Result<Json> reset_password(AppState& state, const std::string& email, const std::string& code,
                            const std::string& new_password) {
  auto reply = send_public_request(state, "POST", "/api/v1/auth/password-reset",
                                   Json{{"code", code}, {"email", email}, {"new_password", new_password}});
  TOVIK_TRY(reply);
  // The reply's content is dropped: success answers null whatever the platform sent.
  return Json();
}

Result<Json> verify_password_reset(AppState& state, const std::string& email, const std::string& code) {
  return send_public_request(state, "POST", "/api/v1/auth/password-reset/verify",
                             Json{{"code", code}, {"device_id", state.device.device_id}, {"email", email}});
}

Result<Json> confirm_password_reset(AppState& state, const std::string& reset_token, const std::string& email,
                                    const std::string& new_password, bool remember_credentials) {
  // The reset token stands for the account in this request. The e-mail is not sent; it only
  // selects the remembered account below.
  auto reply = send_public_request(
      state, "POST", "/api/v1/auth/password-reset/confirm",
      Json{{"device_id", state.device.device_id}, {"new_password", new_password}, {"reset_token", reset_token}});
  TOVIK_TRY(reply);
  // The platform has already taken the new password by now, so an error from here on means a local
  // write failed, not that the reset was refused.
  TOVIK_TRY(update_remembered_accounts(state.credentials_path, email, new_password, remember_credentials));
  // Loaded, changed in one field and saved whole, so the other preferences keep their values.
  Preferences preferences = load_preferences(state.config_dir);
  preferences.remember_credentials = remember_credentials;
  TOVIK_TRY(save_preferences(state.config_dir, preferences));
  return Json();
}

}  // namespace tovik::desktop
