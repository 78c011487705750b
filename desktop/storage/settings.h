// The product's per-user values (platform/user_settings.h says where they
// live): "" (the default value) is the installation folder, which only the
// installer writes; "StorageRoot" the current storage root;
// "UninstallEstimatedMegabytes" and "UninstallCleanupError" the answers of
// the installer's command-line modes.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tovik::desktop {

// Trailing NULs are dropped; a value that is missing, not text, or empty
// once they are dropped reads as none. Error: "无法读取Pellacor本地设置".
Result<std::optional<std::string>> read_setting(std::string_view name);

// Error: "无法保存Pellacor本地设置"; the value keeps its old content.
Status write_setting(std::string_view name, std::string_view value);

// The root as text (invalid UTF-8 replaced) into "StorageRoot".
Status save_storage_root_setting(const std::filesystem::path& root);

}  // namespace tovik::desktop
