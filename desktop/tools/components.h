// Shared components under the storage root: components/<id>/<version>,
// reused while its recorded manifest and critical files hold, else
// installed from the built-in table or a signed release from the platform,
// through the package cached as component-packages/<id>-<version>.tvcomp.
//
// Runs inside a tool install, under its install lock; nothing here
// locks by itself.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/app_state.h"
#include "desktop/tools/builtin_components.h"

namespace tovik::desktop {

inline constexpr char kComponentsNeedDependencies[] = "共享组件工具缺少依赖清单";
inline constexpr char kComponentReleaseMismatch[] = "共享组件版本或架构不匹配";
inline constexpr char kComponentFolderNameInvalid[] = "共享组件标识或版本号不能用作文件夹名称";

// The releases the program knows without asking the platform, with the
// deployment's download host, digests and sizes.
std::vector<BuiltinComponent> BUILTIN_COMPONENTS(const Deployment& deployment);

// Each element of the manifest's `dependencies` (none unless it is an
// array; a schema_version of 2 needs at least one, "共享组件工具缺少依赖清单"),
// in order: component_id and version texts ("发布清单缺少 {member}"), then
// ensure_component. The ComponentLaunch objects in dependency order, or the
// first error.
Result<std::vector<json::Json>> ensure_tool_components(AppState& app, std::string_view module_id,
                                                       const json::Json& manifest);

// One component, `index` of `total` (from 1) of the tool's dependencies,
// which label its progress events. An id or version that is not one folder
// name, or whose staging folder would be its own, is refused
// ("共享组件标识或版本号不能用作文件夹名称") before anything is read or written.
Result<json::Json> ensure_component(AppState& app, std::string_view module_id, std::string_view id,
                                    std::string_view version, uint64_t index, uint64_t total);

}  // namespace tovik::desktop
