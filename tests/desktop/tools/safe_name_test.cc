/*
 * Checks the rules that turn a name from outside into a place below a folder. A relative path is
 * normalised first and then refused if it climbs above its root, starts at a root or drive, or
 * holds a NUL; the result can be joined to a folder. A single folder name is held to a stricter
 * rule, and a staging name is derived from a version's text.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "desktop/tools/safe_name.h"

namespace tovik::desktop {
namespace {

// In "a/../../x" the first ".." cancels "a" and the second climbs above the root, so it is
// refused. A drive counts only as one letter and a colon at the front of the normalised path,
// hence "a/C:x" and "ab:c/d" pass.
TEST(SafeRelativePath, TheRuleOnTheNameText) {
  struct Case {
    // The names with a NUL are built with an explicit length, as a plain literal would end at it.
    std::string name;
    std::optional<std::string> path;  // none: unsafe
  } cases[] = {
      // plain names, both separators, normalised
      {"tool.exe", "tool.exe"},
      {"bin/tool", "bin/tool"},
      {"bin\\tool", "bin/tool"},
      {"bin\\sub/x", "bin/sub/x"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"./a", "a"},
      {"a/../b", "b"},
      {"a/b/../../c", "c"},
      {"a/b/..", "a"},
      {"lib/", "lib"},
      {"lib\\", "lib"},
      {"./", ""},
      {"a/..", ""},
      {"...", "..."},
      {"a..b/c", "a..b/c"},
      {"ab:c/d", "ab:c/d"},
      {"工具/数据.bin", "工具/数据.bin"},
      // above the root
      {"../x", std::nullopt},
      {"..\\x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"..", std::nullopt},
      {"./../x", std::nullopt},
      // leading separators, UNC and device forms
      {"/x", std::nullopt},
      {"\\x", std::nullopt},
      {"\\\\srv\\share\\x", std::nullopt},
      {"//srv/share/x", std::nullopt},
      {"\\\\?\\C:\\x", std::nullopt},
      // drives
      {"C:\\x", std::nullopt},
      {"C:x", std::nullopt},
      // a drive that only comes to the front once "." and ".." are gone
      {"./C:x", std::nullopt},
      {"a/../c:/x", std::nullopt},
      {"a/C:x", "a/C:x"},
      {"c:/x", std::nullopt},
      {"Z:", std::nullopt},
      // NUL anywhere
      {std::string("a\0b", 3), std::nullopt},
      {std::string("x\0", 2), std::nullopt},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(safe_relative_path(cases[i].name), cases[i].path);
  }
}

TEST(SafeRelativePath, JoinsBelowTheFolderOnly) {
  EXPECT_EQ(join_relative("/r/stage", "bin/tool"), std::filesystem::path("/r/stage/bin/tool"));
  // An empty relative path means the folder itself, and no trailing separator may appear: as
  // paths, "/r/stage/" and "/r/stage" differ.
  EXPECT_EQ(join_relative("/r/stage", ""), std::filesystem::path("/r/stage"));
}

// Unlike a relative path, a colon is refused anywhere, and so are separators and the empty name.
TEST(SingleFolderName, OneFolderAndNothingElse) {
  struct Case {
    std::string name;
    bool single;
  } cases[] = {
      {"1.2.3", true},
      {"tool-a", true},
      {"版本", true},
      {".hidden", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:", false},
      {"a:b", false},
      {"/", false},
      {std::string("1\0", 2), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_single_folder_name(c.name), c.single);
  }
}

// The text from the last dot on is replaced: "8.0.28" loses ".28". A leading dot starts no
// extension, so ".5" is kept whole.
TEST(StagingName, TheLastExtensionBecomesInstalling) {
  EXPECT_EQ(staging_name("1.2.3"), "1.2.installing");
  EXPECT_EQ(staging_name("8.0.28"), "8.0.installing");
  EXPECT_EQ(staging_name("2"), "2.installing");
  EXPECT_EQ(staging_name("1."), "1.installing");
  EXPECT_EQ(staging_name(".5"), ".5.installing");
  EXPECT_EQ(staging_name("2.0.installing"), "2.0.installing");  // its own name: refused by the installers
}

}  // namespace
}  // namespace tovik::desktop
