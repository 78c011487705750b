#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include <pwd.h>
#include <unistd.h>

#include "desktop/storage/account_dir.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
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
    test::ScopedEnv xdg("XDG_DATA_HOME", std::nullopt);
    test::ScopedEnv home("HOME", (dir / "home").string());
    EXPECT_EQ(*account_config_dir(), dir / "home" / ".local" / "share" / "TovikPellacor");
  }
  EXPECT_TRUE(fs::is_empty(dir.path()));
}

// Without LOCALAPPDATA, an absolute XDG_DATA_HOME, else the home folder:
// HOME, else the user's entry in the password database. Relative values are
// skipped, and with no absolute base at all the folder is an error.
TEST(AccountConfigDir, WithoutAnAbsolutePerUserBaseItFails) {
  const passwd* entry = getpwuid(geteuid());
  ASSERT_TRUE(entry && entry->pw_dir && entry->pw_dir[0] == '/');
  const fs::path own_home = entry->pw_dir;
  const std::string none =
      "no per-user application data folder: LOCALAPPDATA, XDG_DATA_HOME and the home folder are unknown";
  struct Case {
    std::optional<std::string> localappdata, xdg, home;
    std::string result;
  };
  const Case cases[] = {
      {"", "/xdg", "/home/u", "/xdg/TovikPellacor"},
      {std::nullopt, "relative/xdg", "/home/u", "/home/u/.local/share/TovikPellacor"},
      {std::nullopt, std::nullopt, "relative/home", none},
      {std::nullopt, "", "home", none},
      {std::nullopt, std::nullopt, "", (own_home / ".local" / "share" / "TovikPellacor").string()},
      {std::nullopt, std::nullopt, std::nullopt, (own_home / ".local" / "share" / "TovikPellacor").string()},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    test::ScopedEnv lad("LOCALAPPDATA", cases[i].localappdata);
    test::ScopedEnv xdg("XDG_DATA_HOME", cases[i].xdg);
    test::ScopedEnv home("HOME", cases[i].home);
    auto dir = account_config_dir();
    EXPECT_EQ(dir ? dir->string() : test::chain_of(dir), cases[i].result);
  }
}

}  // namespace
}  // namespace tovik::desktop
