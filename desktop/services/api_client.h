// Every call to the platform's API: public requests, signed-in requests with
// one token refresh on HTTP 401, and the reading of replies.
//
// A signed-in request that gets 401 waits for refresh_lock and refreshes
// only when the stored access token is still the refused one (another
// request may have refreshed meanwhile); then it is sent once more, and a
// second 401 is an error like any other status. The refresh never brings
// back a session that was signed out or replaced while it ran: it stores
// its tokens only when the stored session is still the one it started from
// (the same tokens, e-mail, server and device), and merges them into that
// record, so fields changed meanwhile (the policy version) stay.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/services/session.h"
#include "net/http_client.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

inline constexpr std::string_view kSignInFirst = "请先登录Tovik Pellacor";

// A copy of the signed-in session, or "请先登录Tovik Pellacor".
Result<SessionData> current_session(AppState& state);

// Changes the stored session and session.dat as one step against every
// other change of either (it holds session_store_lock). `change` edits a
// copy of the stored record and returns false to leave it as it is. With
// automatic sign-in on, session.dat is written from the changed copy before
// memory takes it, so a failed write changes neither; with it off the file
// is never written. Signed out: nothing changes and nothing is written.
// Gives whether the record changed.
Result<bool> update_stored_session(AppState& state, const std::function<bool(SessionData&)>& change);

// Sends `body` (when given) as compact JSON, object keys in byte order.
Result<Json> send_public_request(AppState& state, std::string_view method, std::string_view path,
                                 const std::optional<Json>& body);
Result<Json> send_authorized_request(AppState& state, std::string_view method, std::string_view path,
                                     const std::optional<Json>& body);

// Empty body: null; not JSON: {"message": text}; invalid UTF-8 replaced
// first. A status outside 200-299 is an error whose text is the value as
// compact JSON.
Result<Json> read_api_response(const net::HttpResponse& response);

// The platform ended the session: INVALID_REFRESH_TOKEN, SESSION_REVOKED,
// INVALID_TOKEN or NOT_AUTHENTICATED in the outermost message.
bool is_session_ended_error(const Error& error);

}  // namespace tovik::desktop
