#include "desktop/services/content.h"

#include <algorithm>
#include <string>

#include "base/text.h"
#include "desktop/app/app_state.h"
#include "desktop/services/api_client.h"
#include "desktop/services/icon.h"

namespace tovik::desktop {

namespace {

constexpr std::string_view kPointsPrefix = "/api/v1/points/";

// Any failure ends the attempt and leaves the icon as it was.
void apply_software_icon(AppState& state, const std::string& address) {
  auto url = validate_icon_url(address, state.deployment.download_host);
  if (!url) return;
  net::HttpRequest request;
  request.url = url->text();
  // One byte past the limit is enough to tell a file that is too large.
  request.body_limit = kMaxIconBytes + 1;
  auto response = state.http->send(request);
  if (!response || response->status < 200 || response->status > 299) return;
  if (response->content_length && *response->content_length > kMaxIconBytes) return;
  auto image = decode_icon_image(response->body);
  if (!image || !state.window) return;
  (void)state.window->set_icon("main", *image);
}

}  // namespace

Result<Json> platform_branding(AppState& state) {
  auto reply = send_public_request(state, "GET", "/api/v1/launcher/branding", std::nullopt);
  TOVIK_TRY(reply);
  if (reply->is_object()) {
    auto it = reply->find("software_icon_url");
    if (it != reply->end() && it->is_string()) apply_software_icon(state, it->get<std::string>());
  }
  return reply;
}

Result<Json> mark_announcement_read(AppState& state, int64_t id) {
  return send_authorized_request(state, "POST", "/api/v1/launcher/announcements/" + std::to_string(id) + "/read",
                                 std::nullopt);
}

Status check_points_path(std::string_view path) {
  // Dots may come percent-encoded; the server decodes them before routing.
  std::string dots;
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] == '%' && i + 2 < path.size() && path[i + 1] == '2' && (path[i + 2] == 'e' || path[i + 2] == 'E')) {
      dots += '.';
      i += 2;
    } else {
      dots += path[i];
    }
  }
  // A control byte (a NUL above all) would cut the address short where it
  // is handed on as a C string, and another endpoint would be reached.
  const bool control = std::any_of(path.begin(), path.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) == 0x7f;
  });
  if (!path.starts_with(kPointsPrefix) || dots.find("..") != std::string::npos ||
      path.find('\\') != std::string_view::npos || control) {
    return Error(std::string(kInvalidPointsEndpoint));
  }
  return {};
}

Result<Json> points_request(AppState& state, std::string_view path, const std::optional<Json>& payload) {
  TOVIK_TRY(check_points_path(path));
  if (!payload) return send_authorized_request(state, "GET", path, std::nullopt);
  return send_authorized_request(state, "POST", path, payload);
}

}  // namespace tovik::desktop
