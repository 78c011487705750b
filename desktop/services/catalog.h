// The tool catalogue of the current channel, with each tool's running
// status, and the administrators' switch to the preview channel; the
// catalogue's records (releases, tools, component envelopes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"

namespace tovik::desktop {

struct AppState;
using json::Json;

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
                   field("manifest", &R::manifest), field("signature", &R::signature));
}
constexpr auto json_record(std::type_identity<CatalogTool>) {
  using namespace json;
  using T = CatalogTool;
  return record<T>("CatalogTool", field("module_id", &T::module_id), field("icon_url", &T::icon_url),
                   field("release", &T::release), field("fallback_release", &T::fallback_release));
}
constexpr auto json_record(std::type_identity<CatalogResponse>) {
  using namespace json;
  using C = CatalogResponse;
  return record<C>("CatalogResponse", field("categories", &C::categories),
                   field("featured_module_ids", &C::featured_module_ids), field("tools", &C::tools));
}
constexpr auto json_record(std::type_identity<ComponentEnvelope>) {
  using namespace json;
  using C = ComponentEnvelope;
  return record<C>("ComponentEnvelope", field("manifest", &C::manifest), field("signature", &C::signature));
}

inline constexpr std::string_view kPreviewCatalogPath = "/api/v1/catalog?channel=preview";
inline constexpr std::string_view kStableCatalogPath = "/api/v1/catalog?channel=stable";
inline constexpr std::string_view kAdminsOnly = "只有管理员可以使用预览版本";

// Always fetches; a failed preview fetch turns preview off and falls back
// to the stable channel.
Result<Json> catalog(AppState& state);
Result<Json> set_preview_mode(AppState& state, bool enabled);

}  // namespace tovik::desktop
