/*
 * Reads and writes named text values in a JSON file kept in a private folder of the user. Tests
 * either plant the file with put_file or let the first write create it, then check both the
 * returned values and what is on disk. A read has two layers, which is why results are
 * dereferenced twice: the outer one tells whether reading worked, the inner one whether a text is
 * stored. Writes must keep the other entries, and a malformed file must stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "platform/user_settings.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

class UserSettings : public ::testing::Test {
 protected:
  fs::path folder() const { return dir_ / "lad" / "TovikPellacor-user"; }
  fs::path file() const { return folder() / "settings.json"; }
  // The mode is set explicitly because create_directories follows the umask and may leave the
  // folder open to others, which the code under test refuses.
  void put_file(std::string_view text) {
    fs::create_directories(folder());
    fs::permissions(folder(), fs::perms(0700));
    test::write_file(file(), text);
  }

  test::UserWorld dir_;
};

// A link at the name the temporary file had without a random part is never
// written through.
TEST_F(UserSettings, AWriteNeverFollowsALinkPlantedAtAGuessedName) {
  put_file("{}");
  test::write_file(dir_ / "victim", "untouched");
  // The write below runs in this same process, so getpid() gives the number such a name would
  // contain.
  fs::create_symlink(dir_ / "victim", folder() / (".settings.json." + std::to_string(getpid()) + ".tmp"));
  ASSERT_TRUE(write_user_setting("StorageRoot", "/data/b"));
  EXPECT_EQ(test::read_file(dir_ / "victim"), "untouched");
  // symlink_status looks at the entry itself, so a settings file that had become a link would fail
  // here.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(file())));
  EXPECT_EQ(**read_user_setting("StorageRoot"), "/data/b");
}

TEST_F(UserSettings, NothingStoredReadsAsNone) {
  auto value = read_user_setting("StorageRoot");
  ASSERT_TRUE(value) << value.error().one_line();
  EXPECT_FALSE(*value);
  EXPECT_FALSE(fs::exists(folder()));  // reading creates nothing
}

TEST_F(UserSettings, WritesKeepOtherValuesAndReplaceTheFileWhole) {
  put_file(R"({"": "/opt/Tovik Pellacor", "Other": 7})");
  ASSERT_TRUE(write_user_setting("StorageRoot", "/data/工具数据"));
  ASSERT_TRUE(write_user_setting("StorageRoot", "/data/b"));
  ASSERT_TRUE(write_user_setting("UninstallCleanupError", std::string("a\0b", 3)));

  EXPECT_EQ(**read_user_setting(""), "/opt/Tovik Pellacor");
  EXPECT_EQ(**read_user_setting("StorageRoot"), "/data/b");
  EXPECT_EQ(**read_user_setting("UninstallCleanupError"), std::string("a\0b", 3));
  EXPECT_FALSE(*read_user_setting("Other"));  // not text: another type
  // Comparing parsed values leaves key order and spacing free, and shows that the number under
  // "Other" survived the writes.
  EXPECT_EQ(nlohmann::json::parse(test::read_file(file())),
            nlohmann::json::parse(R"({"": "/opt/Tovik Pellacor", "Other": 7, "StorageRoot": "/data/b",
                                      "UninstallCleanupError": "a\u0000b"})"));
  // the lock file stays beside it; no temporary file is left
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder())) names.push_back(entry.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"settings.json", "settings.lock"}));
}

TEST_F(UserSettings, FirstWriteMakesAPrivateFolder) {
  ASSERT_TRUE(write_user_setting("StorageRoot", "/x"));
  struct stat st {};
  ASSERT_EQ(lstat(folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(UserSettings, AMalformedFileIsNeverOverwritten) {
  struct Case {
    std::string text;
    std::string cause;
  };
  // In order: an object without its closing brace, an array, a raw byte that is not UTF-8, an
  // escaped lone surrogate, and an empty file. The empty file is an error, unlike a missing one,
  // which reads as none.
  const Case cases[] = {
      {"{\"\": \"/opt/tovik\"", "settings file is not valid: "},
      {"[\"/opt/tovik\"]", "settings file is not a JSON object: "},
      {"{\"\": \"/opt/\xff\"}", "settings file is not valid: "},
      {R"({"": "\ud800"})", "settings file is not valid: "},
      {"", "settings file is not valid: "},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    put_file(cases[i].text);
    auto wrote = write_user_setting("StorageRoot", "/x");
    ASSERT_FALSE(wrote);
    // Only the first link is compared, so further causes below it may be worded freely.
    EXPECT_EQ(wrote.error().chain()[0].message, cases[i].cause + file().string());
    EXPECT_EQ(test::read_file(file()), cases[i].text);
    auto read = read_user_setting("");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message(), cases[i].cause + file().string());
  }
}

TEST_F(UserSettings, RefusesTextThatIsNotUtf8) {
  put_file(R"({"": "/opt/tovik"})");
  EXPECT_EQ(chain_of(write_user_setting("StorageRoot", "/x\xff")), "setting name or value is not valid UTF-8");
  EXPECT_EQ(chain_of(write_user_setting("\xfe", "/x")), "setting name or value is not valid UTF-8");
  // Both refusals must come before anything is stored, so the file still has its first bytes.
  EXPECT_EQ(test::read_file(file()), R"({"": "/opt/tovik"})");
}

TEST_F(UserSettings, RefusesAFolderOthersCanChange) {
  put_file(R"({"": "/opt/tovik"})");
  fs::permissions(folder(), fs::perms(0777));
  EXPECT_EQ(chain_of(read_user_setting("")), "folder is open to other users: " + folder().string());
  EXPECT_EQ(chain_of(write_user_setting("StorageRoot", "/x")), "folder is open to other users: " + folder().string());
}

TEST_F(UserSettings, ProcessesWritingAtOnceKeepEveryValue) {
  put_file(R"({"": "/opt/tovik"})");
  const int kChildren = 4, kWrites = 25;
  auto ends = test::run_children_together(kChildren, [&](int child) {
    for (int k = 0; k < kWrites; ++k) {
      // The 4 children write 25 names each and share none, so no write may replace another's. A
      // value missing afterwards would mean that one process saved the file from an outdated read.
      if (!write_user_setting(test::numbered(test::numbered("v", child, "."), k), std::to_string(k))) return 2;
    }
    return 0;
  });
  for (const auto& end : ends) {
    ASSERT_TRUE(end.exited);
    ASSERT_EQ(end.code, 0);
  }
  EXPECT_EQ(**read_user_setting(""), "/opt/tovik");
  for (int child = 0; child < kChildren; ++child) {
    for (int k = 0; k < kWrites; ++k) {
      auto value = read_user_setting(test::numbered(test::numbered("v", child, "."), k));
      // Checks both layers, since the line below dereferences twice.
      ASSERT_TRUE(value && *value) << child << "." << k;
      EXPECT_EQ(**value, std::to_string(k));
    }
  }
}

}  // namespace
}  // namespace tovik::platform
