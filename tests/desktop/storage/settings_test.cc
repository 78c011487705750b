/*
 * Checks reading and writing of single settings kept as members of one JSON file. Tests either
 * plant raw text with put_file, which goes around write_setting and so can hold anything, or write
 * through the real functions and read back. A missing or unusable value is a success without a
 * value, while a file that cannot be read or parsed is an error with its own message for reading
 * and for writing.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <string>

#include <sys/stat.h>

#include "desktop/storage/settings.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

class Settings : public ::testing::Test {
 protected:
  fs::path file() const { return dir_ / "lad" / "TovikPellacor-user" / "settings.json"; }
  void put_file(std::string_view text) {
    fs::create_directories(file().parent_path());
    fs::permissions(file().parent_path(), fs::perms(0700));
    test::write_file(file(), text);
  }

  test::UserWorld dir_;
};

TEST_F(Settings, ReadsValuesAsTheRegistryWould) {
  put_file(R"({
  "": "/opt/Tovik Pellacor\u0000",
  "Empty": "",
  "Nuls": "\u0000\u0000",
  "Trailing": "/data/工具数据\u0000\u0000\u0000",
  "Inside": "a\u0000b\u0000",
  "Number": 5,
  "Object": {"type": "expand", "data": "%TEMP%"},
  "List": ["a", "b"],
  "Null": null,
  "Flag": true
})");
  struct Case {
    const char* name;
    std::optional<std::string> value;
  };
  // Trailing NULs are cut off and what is then empty counts as absent, so "Nuls" has no value.
  // "Inside" keeps its inner NUL and loses the last one, which leaves three characters; the length
  // is given because a plain literal would end at the first NUL.
  const Case cases[] = {
      {"", "/opt/Tovik Pellacor"},
      {"Absent", std::nullopt},
      {"Empty", std::nullopt},
      {"Nuls", std::nullopt},
      {"Trailing", "/data/工具数据"},
      {"Inside", std::string("a\0b", 3)},
      {"storageroot", std::nullopt},  // names are exact
      // values of another type
      {"Number", std::nullopt},
      {"Object", std::nullopt},
      {"List", std::nullopt},
      {"Null", std::nullopt},
      {"Flag", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto value = read_setting(c.name);
    // Absent and wrongly typed values must not be errors, so success is required before the value
    // is compared.
    ASSERT_TRUE(value) << value.error().one_line();
    EXPECT_EQ(*value, c.value);
  }
}

TEST_F(Settings, IllFormedTextFailsTheRead) {
  // The first text escapes a lone low surrogate; the second holds a raw UTF-8 lead byte followed
  // by the closing quote instead of a continuation byte.
  for (std::string text : {std::string(R"({"StorageRoot": "\udc00/x"})"), std::string("{\"StorageRoot\": \"\xc3\"}")}) {
    SCOPED_TRACE(text);
    put_file(text);
    auto value = read_setting("StorageRoot");
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error().message(), "无法读取Pellacor本地设置");
  }
}

TEST_F(Settings, WrittenValuesReadBack) {
  ASSERT_TRUE(write_setting("UninstallEstimatedMegabytes", "0"));
  ASSERT_TRUE(write_setting("UninstallCleanupError", ""));
  EXPECT_EQ(*read_setting("UninstallEstimatedMegabytes"), "0");
  EXPECT_EQ(*read_setting("UninstallCleanupError"), std::nullopt);  // empty reads as absent
  ASSERT_TRUE(save_storage_root_setting(fs::path("/data/\xff/工具数据")));
  // The byte 0xff is not valid UTF-8 and is stored as U+FFFD, whose encoding is ef bf bd.
  EXPECT_EQ(*read_setting("StorageRoot"), "/data/\xef\xbf\xbd/工具数据");
}

TEST_F(Settings, ACorruptFileFailsTheWriteAndIsKept) {
  const std::string corrupt = "{\"\": \"/opt/Tovik Pellacor\",";
  // Cut off after a comma. A write that started afresh here would lose the installation folder
  // that can still be read in the text.
  put_file(corrupt);
  auto wrote = write_setting("StorageRoot", "/data");
  ASSERT_FALSE(wrote);
  EXPECT_EQ(wrote.error().message(), "无法保存Pellacor本地设置");
  EXPECT_EQ(test::read_file(file()), corrupt);
}

// A FIFO in the file's place fails both at once and is left as it is.
TEST_F(Settings, AFifoInPlaceOfTheFileFailsAtOnce) {
  // Creates the folder; the file itself only makes way for the FIFO.
  put_file("");
  fs::remove(file());
  ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
  // Opening a FIFO can block until the other end is opened, so the calls run in a child with a
  // time limit and a hang becomes a failure.
  auto end = test::run_in_child_within(5, [&] {
    const std::string read = chain_of(read_setting("StorageRoot"));
    const std::string wrote = chain_of(write_setting("StorageRoot", "/data"));
    const std::string cause = "read " + file().string() + ": not a regular file";
    if (read == "无法读取Pellacor本地设置: " + cause && wrote == "无法保存Pellacor本地设置: " + cause) return 0;
    std::cerr << read << "\n" << wrote << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
  EXPECT_EQ(end.code, 0);
  EXPECT_TRUE(fs::is_fifo(file()));
}

}  // namespace
}  // namespace tovik::desktop
