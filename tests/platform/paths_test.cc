/*
 * Checks where the program keeps its data and its runtime folder, by setting the environment
 * variables that decide it and comparing the paths that come back.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <sys/stat.h>

#include "platform/paths.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;

TEST(LocalAppData, PrefersLocalAppDataThenXdgThenHome) {
  test::TempDir dir;
  {
    test::ScopedEnv a("LOCALAPPDATA", (dir / "lad").string());
    test::ScopedEnv x("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(*local_app_data_dir(), dir / "lad");
  }
  {
    test::ScopedEnv a("LOCALAPPDATA", std::nullopt);
    test::ScopedEnv x("XDG_DATA_HOME", "/xdg");
    EXPECT_EQ(*local_app_data_dir(), fs::path("/xdg"));
  }
  {
    test::ScopedEnv a("LOCALAPPDATA", std::nullopt);
    // A relative value counts as none, so the choice falls through to HOME.
    test::ScopedEnv x("XDG_DATA_HOME", "relative/ignored");
    test::ScopedEnv h("HOME", dir.path().string());
    EXPECT_EQ(*local_app_data_dir(), dir / ".local" / "share");
  }
}

TEST(RuntimeDir, CreatedPrivateAndCheckedOnEveryUse) {
  test::TempDir dir;
  test::ScopedEnv xdg("XDG_RUNTIME_DIR", dir.path().string());
  auto runtime = runtime_dir();
  ASSERT_TRUE(runtime) << runtime.error().one_line();
  EXPECT_EQ(*runtime, dir / "tovik-pellacor");
  struct stat st {};
  ASSERT_EQ(stat(runtime->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(runtime_dir());

  // The folder passed a moment ago; widening its mode must make the next call fail, so an earlier
  // success is not relied on.
  chmod(runtime->c_str(), 0755);
  EXPECT_EQ(test::message_of(runtime_dir()), "runtime folder is open to other users: " + runtime->string());

  fs::remove(*runtime);
  fs::create_directory(dir / "elsewhere");
  // The link leads to a real directory, so only a check of the link itself can refuse it.
  fs::create_directory_symlink(dir / "elsewhere", *runtime);
  EXPECT_EQ(test::message_of(runtime_dir()), "runtime folder is not a folder: " + runtime->string());
}

}  // namespace
}  // namespace tovik::platform
