// The JSON forms of the records the desktop exchanges with the platform,
// keeps in files or sends as events: catalogue and releases, the sign-in
// reply, the diagnostics policy and queue entries, download progress,
// update status and development-pipe requests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/json/record.h"

namespace tovik::desktop {

using json::Json;

// --- catalogue and releases ---

struct ReleaseEnvelope {
  int64_t id = 0;
  std::string version;
  Json manifest;  // kept as parsed: the signature covers its canonical text
  std::string signature;
};

struct CatalogTool {
  std::string module_id;
  std::optional<std::string> icon_url;
  std::optional<ReleaseEnvelope> release;
  std::optional<ReleaseEnvelope> fallback_release;
};

struct CatalogResponse {
  Json categories;
  Json featured_module_ids;
  std::vector<CatalogTool> tools;
};

struct ComponentEnvelope {
  Json manifest;
  std::string signature;
};

constexpr auto json_record(std::type_identity<ReleaseEnvelope>) {
  using namespace json;
  using R = ReleaseEnvelope;
  return record<R>("ReleaseEnvelope", field("id", &R::id), field("version", &R::version),
                   field("manifest", &R::manifest), field("signature", &R::signature))
      .objects_only();
}
constexpr auto json_record(std::type_identity<CatalogTool>) {
  using namespace json;
  using T = CatalogTool;
  return record<T>("CatalogTool", field("module_id", &T::module_id), field("icon_url", &T::icon_url),
                   field("release", &T::release), field("fallback_release", &T::fallback_release))
      .objects_only();
}
constexpr auto json_record(std::type_identity<CatalogResponse>) {
  using namespace json;
  using C = CatalogResponse;
  return record<C>("CatalogResponse", field("categories", &C::categories),
                   field("featured_module_ids", &C::featured_module_ids), field("tools", &C::tools))
      .objects_only();
}
constexpr auto json_record(std::type_identity<ComponentEnvelope>) {
  using namespace json;
  using C = ComponentEnvelope;
  return record<C>("ComponentEnvelope", field("manifest", &C::manifest), field("signature", &C::signature))
      .objects_only();
}

Result<CatalogResponse> deserialize_catalog_response(const Json& value);
Result<CatalogTool> deserialize_catalog_tool(const Json& value);
Result<ReleaseEnvelope> deserialize_release_envelope(const Json& value);
// The reply body's bytes: one value, white space around it.
Result<ComponentEnvelope> deserialize_component_envelope(std::string_view body);

// --- sign-in reply ---

struct AuthResponse {
  std::string access_token;
  std::string refresh_token;
  int64_t expires_in = 0;
  Json user;  // required, null counts as present
};

constexpr auto json_record(std::type_identity<AuthResponse>) {
  using namespace json;
  using A = AuthResponse;
  return record<A>("AuthResponse", field("access_token", &A::access_token),
                   field("refresh_token", &A::refresh_token), field("expires_in", &A::expires_in),
                   field("user", &A::user))
      .objects_only();
}

Result<AuthResponse> deserialize_auth_response(const Json& value);

// The administrator flag of a user object: only a JSON boolean counts.
std::optional<bool> user_is_admin(const Json& user);

// --- desktop diagnostics ---

struct DesktopDiagnosticPolicy {
  bool enabled = false;
  std::optional<bool> device_sampled;
  uint32_t sample_rate_bps = 0;
  uint32_t upload_interval_minutes = 15;
  uint32_t local_retention_hours = 72;
  uint32_t server_retention_days = 14;
  uint64_t server_capacity_bytes = uint64_t{512} << 20;
  uint64_t policy_version = 0;

  bool operator==(const DesktopDiagnosticPolicy&) const = default;
};

constexpr auto json_record(std::type_identity<DesktopDiagnosticPolicy>) {
  using namespace json;
  using P = DesktopDiagnosticPolicy;
  return record<P>("DesktopDiagnosticPolicy", field("enabled", &P::enabled, kDefault),
                   field("device_sampled", &P::device_sampled, kDefault),
                   field("sample_rate_bps", &P::sample_rate_bps, kDefault),
                   field("upload_interval_minutes", &P::upload_interval_minutes, kDefault),
                   field("local_retention_hours", &P::local_retention_hours, kDefault),
                   field("server_retention_days", &P::server_retention_days, kDefault),
                   field("server_capacity_bytes", &P::server_capacity_bytes, kDefault),
                   field("policy_version", &P::policy_version, kDefault))
      .objects_only();
}

// The reply's `policy` member; a missing member is passed as null.
Result<DesktopDiagnosticPolicy> deserialize_desktop_diagnostic_policy(const Json& value);

// One entry of desktop-queue.json (the agent's record of this name differs).
struct QueuedDiagnostic {
  std::string id;
  std::string version;
  Json event;
  uint64_t queued_at = 0;
  uint64_t next_upload_at = 0;
  uint32_t retention_hours = 0;
};

constexpr auto json_record(std::type_identity<QueuedDiagnostic>) {
  using namespace json;
  using Q = QueuedDiagnostic;
  return record<Q>("QueuedDiagnostic", field("id", &Q::id), field("version", &Q::version),
                   field("event", &Q::event), field("queued_at", &Q::queued_at),
                   field("next_upload_at", &Q::next_upload_at), field("retention_hours", &Q::retention_hours))
      .objects_only();
}

std::string serialize_queued_diagnostic(const QueuedDiagnostic& entry);
// The queue file: "[" entries "," ... "]".
std::string serialize_diagnostic_queue(const std::vector<QueuedDiagnostic>& entries);
Result<std::vector<QueuedDiagnostic>> deserialize_diagnostic_queue(std::string_view bytes);

// --- events ---

struct ToolDownloadProgress {
  std::string module_id;
  uint64_t downloaded = 0;
  uint64_t total = 0;
  uint64_t bytes_per_second = 0;
  uint64_t eta_seconds = 0;
  std::string phase;          // queued, download, verify, install, launch, complete, failed
  std::string resource_type;  // queue, tool, component
  std::string resource_name;
  uint64_t resource_index = 0;
  uint64_t resource_total = 0;
  uint64_t queue_position = 0;
};

constexpr auto json_record(std::type_identity<ToolDownloadProgress>) {
  using namespace json;
  using P = ToolDownloadProgress;
  return record<P>("ToolDownloadProgress", field("module_id", &P::module_id), field("downloaded", &P::downloaded),
                   field("total", &P::total), field("bytes_per_second", &P::bytes_per_second),
                   field("eta_seconds", &P::eta_seconds), field("phase", &P::phase),
                   field("resource_type", &P::resource_type), field("resource_name", &P::resource_name),
                   field("resource_index", &P::resource_index), field("resource_total", &P::resource_total),
                   field("queue_position", &P::queue_position));
}

std::string serialize_tool_download_progress(const ToolDownloadProgress& progress);

struct DesktopUpdateStatus {
  std::string version;
  std::string notes;
  bool mandatory = false;
  std::string channel = "stable";
  uint64_t size = 0;
  bool ready = false;
  bool downloading = false;
};

constexpr auto json_record(std::type_identity<DesktopUpdateStatus>) {
  using namespace json;
  using S = DesktopUpdateStatus;
  return record<S>("DesktopUpdateStatus", field("version", &S::version), field("notes", &S::notes),
                   field("mandatory", &S::mandatory), field("channel", &S::channel), field("size", &S::size),
                   field("ready", &S::ready), field("downloading", &S::downloading));
}

// Writer form (the command's reply): keys in declaration order.
std::string serialize_desktop_update_status(const DesktopUpdateStatus& status);
// Value form (inside desktop-update-state): an object, so keys in byte order.
Json desktop_update_status_value(const DesktopUpdateStatus& status);

// --- development pipe ---

struct DevelopmentRun {
  std::string package;
  std::string package_sha256;
  std::string module_id;
  std::string version;
};
struct DevelopmentStatus {
  std::optional<std::string> package_sha256;
  std::optional<std::string> module_id;
  std::optional<std::string> version;
};
struct DevelopmentStop {
  std::string module_id;
};
struct DevelopmentApprove {
  std::string package;
  std::string package_sha256;
  std::string module_id;
  std::string version;
};

using DevelopmentCommand = std::variant<DevelopmentRun, DevelopmentStatus, DevelopmentStop, DevelopmentApprove>;

constexpr auto json_record(std::type_identity<DevelopmentRun>) {
  using namespace json;
  using R = DevelopmentRun;
  return record<R>("DevelopmentCommand::Run", field("package", &R::package),
                   field("package_sha256", &R::package_sha256), field("module_id", &R::module_id),
                   field("version", &R::version))
      .as_variant();
}
constexpr auto json_record(std::type_identity<DevelopmentStatus>) {
  using namespace json;
  using S = DevelopmentStatus;
  return record<S>("DevelopmentCommand::Status", field("package_sha256", &S::package_sha256),
                   field("module_id", &S::module_id), field("version", &S::version))
      .as_variant();
}
constexpr auto json_record(std::type_identity<DevelopmentStop>) {
  using namespace json;
  return record<DevelopmentStop>("DevelopmentCommand::Stop", field("module_id", &DevelopmentStop::module_id))
      .as_variant();
}
constexpr auto json_record(std::type_identity<DevelopmentApprove>) {
  using namespace json;
  using A = DevelopmentApprove;
  return record<A>("DevelopmentCommand::Approve", field("package", &A::package),
                   field("package_sha256", &A::package_sha256), field("module_id", &A::module_id),
                   field("version", &A::version))
      .as_variant();
}

// The object form, or the members positionally after the tag.
inline constexpr json::Union<DevelopmentCommand> kDevelopmentCommand{
    "DevelopmentCommand", "type", {"run", "status", "stop", "approve"}};

// One request line; the line end is white space.
Result<DevelopmentCommand> deserialize_development_command(std::string_view line);

}  // namespace tovik::desktop
