// The signed-in state: sign-in completion, and the commands through which
// the web interface learns and ends it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"
#include "desktop/services/preferences.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  Json user;  // required, null counts as present
};

constexpr auto json_record(std::type_identity<AuthResponse>) {
  using namespace json;
  using A = AuthResponse;
  return record<A>("AuthResponse", field("access_token", &A::access_token), field("refresh_token", &A::refresh_token),
                   field("expires_in", &A::expires_in), field("user", &A::user));
}

// The administrator flag of a user object: only a JSON boolean counts.
std::optional<bool> user_is_admin(const Json& user);

// Remembers the account (or forgets them all), saves the two choices,
// writes or deletes session.dat, empties the catalogue cache and stores the
// new session. A failure leaves the new session unstored.
Status complete_sign_in(AppState& state, std::string_view email, std::string_view password, const AuthResponse& auth,
                        bool remember_credentials, bool auto_login);

// The `bootstrap` answer, members in this order: authenticated, user,
// preview_enabled, remember_credentials, remembered_email,
// remembered_password, saved_accounts, auto_login.
std::string build_session_state(bool authenticated, const std::optional<Json>& user, const Preferences& preferences,
                                const RememberedCredentials& store);

// Answers are JSON text in the member order above.
Result<std::string> bootstrap(AppState& state);
Result<Json> validate_session(AppState& state);
Result<Json> logout(AppState& state);

}  // namespace tovik::desktop
