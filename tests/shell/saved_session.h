// The session an earlier sign-in on the fake platform left: "user@mail.com"
// on a fixed device, its access token valid for decades.
#pragma once

#include <string>

#include "desktop/services/session.h"
#include "tests/support/fake_platform.h"

namespace tovik::test {

inline desktop::SessionData saved_session(FakePlatform& platform) {
  desktop::SessionData session;
  session.server = platform.base_url();
  session.device_id = "tv-3a8c6a55-2f70-4d5e-9c1e-0d6b7d2b9a41";
  session.fingerprint = std::string(64, 'e');
  session.access_token = platform.sign_in("user@mail.com", session.device_id);
  session.refresh_token = platform.refresh_token();
  session.access_expires_at = 4'000'000'000;
  session.email = "user@mail.com";
  return session;
}

}  // namespace tovik::test
