// The per-user folder that holds what the Windows form keeps in the user's
// profile outside the account configuration folder: the data-protection key
// and the settings file that stands in for the per-user registry key.
//
// <local application-data folder>/TovikPellacor-user, mode 0700. It is
// checked on every use (a real folder, owned by this user, closed to
// everyone else), because whoever can replace it could read our secrets or
// plant settings. Never included above platform/.
#pragma once

#include <filesystem>

#include "base/error.h"

namespace tovik::platform {

// With `create`, a missing folder is created (its parents too); without it a
// missing folder is an error whose code is ENOENT.
Result<std::filesystem::path> user_private_dir(bool create);

}  // namespace tovik::platform
