#include "desktop/services/api_client.h"

#include "core/json/record.h"
#include "core/json/writer.h"
#include "core/storage/atomic_file.h"
#include "core/text.h"
#include "desktop/app/app_state.h"
#include "desktop/services/preferences.h"
#include "desktop/services/records.h"

namespace tovik::desktop {

namespace {

Result<HttpResponse> send(AppState& state, std::string_view method, std::string_view path,
                          const std::optional<std::string>& body, const std::string* access_token) {
  HttpRequest request;
  request.method = std::string(method);
  request.url = state.server + std::string(path);
  if (access_token) request.headers.emplace_back("Authorization", "Bearer " + *access_token);
  if (body) {
    request.headers.emplace_back("Content-Type", "application/json");
    request.body = *body;
  }
  return state.http->send(request);
}

std::optional<std::string> body_text(const std::optional<Json>& body) {
  if (!body) return std::nullopt;
  return json::write(*body);
}

bool same_session(const std::optional<storage::SessionData>& a, const storage::SessionData& b) {
  return a && *a == b;
}

// Puts session.dat back in line with the session in memory after a refresh
// found that a sign-out or a new sign-in overtook it.
void resync_session_file(AppState& state) {
  const auto now = state.session.copy();
  if (!now) {
    (void)storage::remove_file_if_exists(state.session_path);
  } else if (load_preferences(state.config_dir).auto_login) {
    (void)storage::save_session(state.session_path, *now);
  }
}

// Steps 8 to 10: refresh the tokens of `session` and store them, unless the
// session changed meanwhile. Holds refresh_lock (the caller's).
Status refresh_tokens(AppState& state, const storage::SessionData& session) {
  const Json request = {{"refresh_token", session.refresh_token}, {"device_id", session.device_id}};
  auto reply = send_public_request(state, "POST", "/api/v1/auth/refresh", request);
  TOVIK_TRY(reply);
  auto auth = deserialize_auth_response(*reply);
  TOVIK_TRY(auth);
  storage::SessionData updated = session;
  updated.access_token = auth->access_token;
  updated.refresh_token = auth->refresh_token;
  updated.access_expires_at = saturating_add(state.clock->unix_seconds(), auth->expires_in);
  if (auto admin = user_is_admin(auth->user)) updated.is_admin = *admin;

  // Signed out or replaced while the refresh ran: its tokens belong to no
  // one any more; the caller repeats with whatever is stored now.
  if (!same_session(state.session.copy(), session)) return {};
  if (load_preferences(state.config_dir).auto_login) {
    TOVIK_TRY(storage::save_session(state.session_path, updated));
  }
  const bool stored = state.session.with([&](std::optional<storage::SessionData>& current) {
    if (!same_session(current, session)) return false;
    current = updated;
    return true;
  });
  if (!stored) resync_session_file(state);
  return {};
}

}  // namespace

Result<storage::SessionData> current_session(AppState& state) {
  auto session = state.session.copy();
  if (!session) return Error(std::string(kSignInFirst));
  return std::move(*session);
}

Result<Json> read_api_response(const HttpResponse& response) {
  const std::string text = lossy_utf8(response.body);
  Json value;
  if (!text.empty()) {
    auto parsed = json::parse(text);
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
  const std::optional<std::string> text = body_text(body);
  auto first = send(state, method, path, text, &session->access_token);
  TOVIK_TRY(first);
  if (first->status != 401) return read_api_response(*first);

  const std::string refused = session->access_token;
  std::lock_guard refresh(state.refresh_lock);
  auto now = current_session(state);
  TOVIK_TRY(now);
  if (now->access_token == refused) {
    TOVIK_TRY(refresh_tokens(state, *now));
    now = current_session(state);
    TOVIK_TRY(now);
  }
  auto second = send(state, method, path, text, &now->access_token);
  TOVIK_TRY(second);
  return read_api_response(*second);
}

bool is_session_ended_error(const Error& error) {
  const std::string& text = error.message();
  for (std::string_view code : {"INVALID_REFRESH_TOKEN", "SESSION_REVOKED", "INVALID_TOKEN", "NOT_AUTHENTICATED"}) {
    if (text.find(code) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tovik::desktop
