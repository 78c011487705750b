#include "desktop/services/records.h"

#include "base/json/writer.h"

namespace tovik::desktop {

Result<CatalogResponse> deserialize_catalog_response(const Json& value) {
  return json::decode_value<CatalogResponse>(value);
}
Result<CatalogTool> deserialize_catalog_tool(const Json& value) { return json::decode_value<CatalogTool>(value); }
Result<ReleaseEnvelope> deserialize_release_envelope(const Json& value) {
  return json::decode_value<ReleaseEnvelope>(value);
}
Result<ComponentEnvelope> deserialize_component_envelope(std::string_view body) {
  return json::decode<ComponentEnvelope>(body);
}

Result<AuthResponse> deserialize_auth_response(const Json& value) { return json::decode_value<AuthResponse>(value); }

std::optional<bool> user_is_admin(const Json& user) {
  if (!user.is_object()) return std::nullopt;
  auto it = user.find("is_admin");
  if (it == user.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

Result<DesktopDiagnosticPolicy> deserialize_desktop_diagnostic_policy(const Json& value) {
  return json::decode_value<DesktopDiagnosticPolicy>(value);
}

std::string serialize_queued_diagnostic(const QueuedDiagnostic& entry) { return json::write(entry); }
std::string serialize_diagnostic_queue(const std::vector<QueuedDiagnostic>& entries) { return json::write(entries); }
Result<std::vector<QueuedDiagnostic>> deserialize_diagnostic_queue(std::string_view bytes) {
  return json::decode<std::vector<QueuedDiagnostic>>(bytes);
}

std::string serialize_tool_download_progress(const ToolDownloadProgress& progress) { return json::write(progress); }

std::string serialize_desktop_update_status(const DesktopUpdateStatus& status) { return json::write(status); }
Json desktop_update_status_value(const DesktopUpdateStatus& status) {
  // The writer's own text read back: the members cannot drift apart.
  return *json::parse(serialize_desktop_update_status(status));
}

Result<DevelopmentCommand> deserialize_development_command(std::string_view line) {
  return json::decode_tagged(line, kDevelopmentCommand);
}

}  // namespace tovik::desktop
