/*
 * Reads and writes the per-user settings through the platform layer, adding this module's error
 * text and folding empty values into none.
 */
#include "desktop/storage/settings.h"

#include "base/text.h"
#include "platform/user_settings.h"

namespace tovik::desktop {

Result<std::optional<std::string>> read_setting(std::string_view name) {
  auto stored = platform::read_user_setting(name);
  if (!stored) return std::move(stored).error().context("无法读取Pellacor本地设置");
  if (!*stored) return std::optional<std::string>();
  // Only NULs at the end go: "ab\0\0" reads as "ab", "a\0b" stays whole, and "\0" alone becomes
  // empty, hence none.
  std::string value = std::move(**stored);
  while (!value.empty() && value.back() == '\0') value.pop_back();
  if (value.empty()) return std::optional<std::string>();
  return std::optional<std::string>(std::move(value));
}

Status write_setting(std::string_view name, std::string_view value) {
  return platform::write_user_setting(name, value).context("无法保存Pellacor本地设置");
}

Status save_storage_root_setting(const std::filesystem::path& root) {
  return write_setting("StorageRoot", path_text(root));
}

}  // namespace tovik::desktop
