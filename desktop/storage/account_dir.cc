/*
 * Appends one fixed folder name to the platform's per-user base, computed anew each call.
 */
#include "desktop/storage/account_dir.h"

#include "platform/paths.h"

namespace tovik::desktop {

Result<std::filesystem::path> account_config_dir() {
  auto base = platform::local_app_data_dir();
  TOVIK_TRY(base);
  return *base / "TovikPellacor";
}

}  // namespace tovik::desktop
