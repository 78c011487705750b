// A desktop state signed in on the fake platform, as a sign-in leaves it.
#pragma once

#include <string>

#include "desktop/app/app_state.h"
#include "desktop/services/session.h"
#include "tests/support/fake_platform.h"

namespace tovik::test {

// Opens a session on `platform` for `email` from the state's device and
// makes it the state's current session, with the administrator flag as the
// platform's sign-in would set it.
inline desktop::SessionData sign_in_state(FakePlatform& platform, desktop::AppState& state, const std::string& email,
                                          bool admin = false) {
  desktop::SessionData s;
  s.server = platform.base_url();
  s.access_token = platform.sign_in(email, state.device.device_id);
  s.refresh_token = platform.refresh_token();
  s.device_id = state.device.device_id;
  s.fingerprint = state.device.fingerprint;
  s.email = email;
  s.is_admin = admin;
  state.session.current.set(s);
  return s;
}

}  // namespace tovik::test
