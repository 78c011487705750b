// The signed-in state: sign-in completion, and the commands through which
// the web interface learns and ends it.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/services/preferences.h"
#include "desktop/services/records.h"

namespace tovik::desktop {

struct AppState;

// Remembers the account (or forgets them all), saves the two choices,
// writes or deletes session.dat, empties the catalogue cache and stores the
// new session. A failure leaves the new session unstored.
Status complete_sign_in(AppState& state, std::string_view email, std::string_view password,
                        const AuthResponse& auth, bool remember_credentials, bool auto_login);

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
