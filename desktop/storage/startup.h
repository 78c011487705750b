// The start-up's storage sequence, the one path by which the desktop program
// finds, moves and records its storage root before anything else uses it.
#pragma once

#include <filesystem>

#include "base/error.h"
#include "desktop/storage/storage_hooks.h"

namespace tovik::desktop {

// Creates the account configuration folder; takes the installation folder
// from the settings' default value, else `executable_dir`; the target is the
// default root beside it. The old root is the one a journaled move left
// (after running that move to its end), else the one storage.json records,
// else the StorageRoot setting, else the configuration folder itself when it
// holds managed folders (the old layout). With an old root the managed
// folders move to the target, without one the target is prepared; the
// result is recorded in storage.json and StorageRoot and returned, for the
// caller to make it the current root.
Result<std::filesystem::path> settle_storage_root(const std::filesystem::path& config_dir,
                                                  const std::filesystem::path& executable_dir,
                                                  const StorageHooks& hooks = kNoStorageHooks);

}  // namespace tovik::desktop
