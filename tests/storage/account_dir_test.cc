/*
 * Checks which folder account_config_dir names: the one under LOCALAPPDATA if that is set,
 * otherwise the one under the user's home. Nothing may be created on the way, so the temporary
 * folder must still be empty at the end.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "core/storage/account_dir.h"
#include "tests/support/temp_dir.h"

namespace tovik::storage {
namespace {

namespace fs = std::filesystem;

TEST(AccountConfigDir, IsTheProductFolderOfThePerUserBaseAndTouchesNothing) {
  test::TempDir dir;
  {
    // taken unchanged, not checked
    test::ScopedEnv lad("LOCALAPPDATA", "relative/lad");
    EXPECT_EQ(*account_config_dir(), fs::path("relative/lad/TovikPellacor"));
  }
  {
    test::ScopedEnv lad("LOCALAPPDATA", (dir / "lad").string());
    EXPECT_EQ(*account_config_dir(), dir / "lad" / "TovikPellacor");
  }
  {
    // Without LOCALAPPDATA the user's own data folder, never a temporary one.
    test::ScopedEnv lad("LOCALAPPDATA", std::nullopt);
    // Cleared too, so that a value from the surrounding environment cannot decide the result.
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(*account_config_dir(), dir / "home" / ".local" / "share" / "TovikPellacor");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

}  // namespace
}  // namespace tovik::storage
