// Installing a signed tool release from the catalogue under the storage
// root: tools/<module_id>/<version> with its files, ".dependencies.json"
// and the marker ".verified", from the package cached as
// packages/<module_id>-<version>.tvpkg.
#pragma once

#include <string_view>

#include "base/error.h"
#include "desktop/app/app_state.h"
#include "desktop/services/catalog.h"
#include "desktop/tools/tool_records.h"

namespace tovik::desktop {

inline constexpr char kToolFolderNameInvalid[] = "工具标识或版本号不能用作文件夹名称";

// Under the state's tool install lock (`tools.install_lock`): checks the release's signature, reads its
// manifest (an entry point the safe-name rule refuses is
// "工具包包含不安全路径"), refuses a module id or version that is not one
// folder name or whose staging folder would be its own folder
// ("工具标识或版本号不能用作文件夹名称"), then installs or checks the shared
// components (on every call), and reuses the version when its marker holds
// the package digest exactly, without an event or a download. Otherwise the
// package is seeded from the installer's resources or downloaded (resumed
// when a part is cached), its digest checked ("工具包哈希校验失败", the
// package deleted), unpacked into the staging folder and checked, the old
// version folder replaced by it, and the companion record and marker
// written. Blocks for as long as downloads take: run it on the blocking
// pool. Errors carry no context: their text is what the launch shows.
Result<InstalledTool> install_tool_release(AppState& app, std::string_view module_id, const ReleaseEnvelope& release);

}  // namespace tovik::desktop
