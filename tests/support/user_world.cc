/*
 * Creates the runtime folder for its owner alone before the variable names it; the
 * application-data folder is only named.
 */
#include "tests/support/user_world.h"

namespace tovik::test {

namespace fs = std::filesystem;

namespace {

fs::path made_private(const fs::path& folder) {
  fs::create_directories(folder);
  fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace);
  return folder;
}

}  // namespace

// dir_ is declared first, so both initializers can use it.
UserWorld::UserWorld()
    : local_app_data_("LOCALAPPDATA", (dir_ / "lad").string()),
      runtime_("XDG_RUNTIME_DIR", made_private(dir_ / "run").string()) {}

}  // namespace tovik::test
