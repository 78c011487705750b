// The account configuration folder: every per-user file of the desktop
// program (storage.json, the migration journal, session.dat,
// credentials.dat, device.json, preferences.json, diagnostics) lives here.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tovik::desktop {

// <local application-data folder>/TovikPellacor; touches no file. Fails only
// when no per-user base folder can be found: it never falls back to a shared
// temporary folder, where another user could have made the folder first.
Result<std::filesystem::path> account_config_dir();

}  // namespace tovik::desktop
