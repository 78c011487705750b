// The desktop's diagnostics policy from the platform, fetched whenever
// /api/v1/auth/me has confirmed the signed-in user.
#pragma once

#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::desktop {

struct AppState;

// R is the reply's `diagnostics_policy_version` (0 unless a non-negative
// integer), S the session's. The fetch is skipped only when R is not 0, R
// equals S and this process has applied the policy of that version itself:
// the version outlives a restart in session.dat, the policy does not, so
// after an automatic sign-in the policy is fetched again. Otherwise GETs
// /api/v1/diagnostics/desktop-policy?version=<program version> (one
// refresh on 401), applies its `policy` (absent or unreadable: the
// disabled default), and stores the reply's `policy_version` (else R) in
// the session, and in session.dat with automatic sign-in. Errors: the
// request's, or the write's.
Status sync_diagnostic_policy(AppState& state, const json::Json& me_reply);

}  // namespace tovik::desktop
