/*
 * Builds requests from the server address, sends them over the state's HTTP client and turns each
 * reply into a Json value or an error. Signed-in requests work on a copy of the session, so a
 * token may be replaced while one is on its way; the 401 path deals with that by reading the
 * session again under refresh_lock. That lock is held across network calls, while store_lock is
 * taken inside it and covers only the change of memory and session.dat.
 */
#include "desktop/services/api_client.h"

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "desktop/app/app_state.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session_state.h"

namespace tovik::desktop {

namespace {

// Server and path are joined as they are, with no slash added or removed. A null access_token
// leaves the Authorization header out. HTTP 401 comes back as a response, not an error, which
// send_authorized_request depends on.
Result<net::HttpResponse> send(AppState& state, std::string_view method, std::string_view path,
                               const std::optional<std::string>& body, const std::string* access_token) {
  net::HttpRequest request;
  request.method = std::string(method);
  request.url = state.server + std::string(path);
  if (access_token) request.headers.emplace_back("Authorization", "Bearer " + *access_token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  return state.http->send(request);
}

// No body and a JSON null differ: the first sends nothing, the second sends the text null.
std::optional<std::string> body_text(const std::optional<Json>& body) {
  if (!body) return std::nullopt;
  return json::write(*body);
}

// What a refresh started from is still the stored session: a sign-out or
// a new sign-in (of any account) replaces the tokens, while the policy
// version and the administrator flag may change under the same session.
bool same_identity(const SessionData& a, const SessionData& b) {
  return a.access_token == b.access_token && a.refresh_token == b.refresh_token && a.email == b.email &&
         a.server == b.server && a.device_id == b.device_id && a.fingerprint == b.fingerprint;
}

// Refreshes the tokens of `session` and stores them, unless the session
// changed meanwhile. Holds refresh_lock (the caller's).
Status refresh_tokens(AppState& state, const SessionData& session) {
  const Json request = {{"refresh_token", session.refresh_token}, {"device_id", session.device_id}};
  auto reply = send_public_request(state, "POST", "/api/v1/auth/refresh", request);
  TOVIK_TRY(reply);
  auto auth = json::decode_value<AuthResponse>(*reply);
  TOVIK_TRY(auth);
  // With the clock at 1000 and expires_in at 3600 this gives 4600. A sum too large for the type
  // stops at its limit instead of wrapping round to a time long past.
  const int64_t expires_at = saturating_add(state.clock->unix_seconds(), auth->expires_in);
  const std::optional<bool> admin = user_is_admin(auth->user);

  // Signed out or replaced while the refresh ran: its tokens belong to no
  // one any more, and the caller repeats with whatever is stored now.
  auto stored = update_stored_session(state, [&](SessionData& current) {
    if (!same_identity(current, session)) return false;
    current.access_token = auth->access_token;
    current.refresh_token = auth->refresh_token;
    current.access_expires_at = expires_at;
    // When the reply's user does not tell the role, the stored flag stays instead of falling to
    // false.
    if (admin) current.is_admin = *admin;
    return true;
  });
  TOVIK_TRY(stored);
  return {};
}

}  // namespace

Result<bool> update_stored_session(AppState& state, const std::function<bool(SessionData&)>& change) {
  std::lock_guard store(state.session.store_lock);
  std::optional<SessionData> updated = state.session.current.copy();
  // `change` runs with store_lock held. When it answers false the copy is thrown away, along with
  // edits it had already made.
  if (!updated || !change(*updated)) return false;
  if (load_preferences(state.config_dir).auto_login) {
    TOVIK_TRY(state.session.save(*updated));
  }
  state.session.current.set(std::move(updated));
  return true;
}

Result<SessionData> current_session(AppState& state) {
  auto session = state.session.current.copy();
  if (!session) return Error(std::string(kSignInFirst));
  return std::move(*session);
}

Result<Json> read_api_response(const net::HttpResponse& response) {
  const std::string text = lossy_utf8(response.body);
  Json value;
  if (!text.empty()) {
    auto parsed = json::parse(text);
    // A body "Bad gateway" becomes {"message":"Bad gateway"}: with status 502 that is the error's
    // text, with status 200 it is the answer. An empty body with status 500 gives an error whose
    // text is null.
    value = parsed ? std::move(*parsed) : Json{{"message", text}};
  }
  if (response.status >= 200 && response.status <= 299) return value;
  return Error(json::write(value));
}

Result<Json> send_public_request(AppState& state, std::string_view method, std::string_view path,
                                 const std::optional<Json>& body) {
  auto response = send(state, method, path, body_text(body), nullptr);
  TOVIK_TRY(response);
  return read_api_response(*response);
}

Result<Json> send_authorized_request(AppState& state, std::string_view method, std::string_view path,
                                     const std::optional<Json>& body) {
  auto session = current_session(state);
  TOVIK_TRY(session);
  // Written once, so the repeat after a refresh sends the same bytes as the first attempt.
  const std::optional<std::string> text = body_text(body);
  auto first = send(state, method, path, text, &session->access_token);
  TOVIK_TRY(first);
  if (first->status != 401) return read_api_response(*first);

  const std::string refused = session->access_token;
  // Say two requests are refused with token A. The first to get the lock refreshes to token B; the
  // second then reads B, sees that it differs from A and goes straight to its repeat. The lock is
  // held until the function returns, so the repeat is sent under it too.
  std::lock_guard refresh(state.session.refresh_lock);
  auto now = current_session(state);
  TOVIK_TRY(now);
  if (now->access_token == refused) {
    TOVIK_TRY(refresh_tokens(state, *now));
    // Read again because refresh_tokens may have stored nothing: after a sign-out this gives the
    // sign-in error, after a new sign-in the repeat uses that session's token.
    now = current_session(state);
    TOVIK_TRY(now);
  }
  auto second = send(state, method, path, text, &now->access_token);
  TOVIK_TRY(second);
  return read_api_response(*second);
}

bool is_session_ended_error(const Error& error) {
  const std::string& text = error.message();
  // A plain, case-sensitive search in the error text, which for a refused request is the whole
  // reply as JSON, so a code is found in whichever member it stands.
  for (std::string_view code : {"INVALID_REFRESH_TOKEN", "SESSION_REVOKED", "INVALID_TOKEN", "NOT_AUTHENTICATED"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovik::desktop
