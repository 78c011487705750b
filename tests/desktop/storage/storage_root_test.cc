/*
 * Fixes the rules for where a storage root may lie and how it is marked and recorded. The first
 * tests treat paths as plain text; validation builds on that, and preparing a root adds the folder
 * and its marker file. The remaining tests cover storage.json, whose root is normalised when saved
 * and checked again when loaded. Expected results are exact bytes and whole messages, mostly in
 * tables, so a change in wording or layout fails here. Refusals are also checked for side effects:
 * a refused folder must stay as it was.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include <sys/stat.h>

#include "desktop/storage/storage_root.h"
#include "storage/atomic_file.h"
#include "tests/desktop/storage/storage_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;
using test::message_of;

// The bytes a fresh marker has: two-space indentation and no newline at the end. Reading is
// looser, as any JSON with the right two fields is accepted.
const std::string kMarkerBytes = "{\n  \"schema_version\": 1,\n  \"product\": \"tovik-pellacor\"\n}";

// Nothing here needs to exist on disk. In the first row \".\" is dropped, \"..\" takes away b and
// the trailing slash goes, which leaves /a/c. In a/../../b the first \"..\" cancels a, and the
// second has nothing left to remove and is dropped.
TEST(NormalizePath, IsLexical) {
  const std::pair<std::string, std::string> cases[] = {
      {"/a/./b/../c/", "/a/c"},
      {"//a//b///", "/a/b"},
      {"/data/Tools/./Data/../工具数据/", "/data/Tools/工具数据"},
      // ".." never climbs above the root or the first component
      {"/..", "/"},
      {"/x/..", "/"},
      {"/x/../../y", "/y"},
      {"a/../../b", "b"},
      {".", ""},
      {"", ""},
      // case and backslashes are part of names here
      {"/Data\\x/Y", "/Data\\x/Y"},
      {"/a/\xff/", "/a/\xff"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    // Compares the native strings, because comparing two fs::path values goes by components and
    // would not notice a doubled separator.
    EXPECT_EQ(normalize_path(in).native(), out);
  }
}

TEST(PathCompareKey, ExactBytesWithoutTrailingSeparators) {
  EXPECT_EQ(path_compare_key("/a/b/./"), "/a/b");
  // The root's one separator is also a trailing one, so its key is empty. Containment still has to
  // treat it as the parent of /data/x, as checked below.
  EXPECT_EQ(path_compare_key("/"), "");
  // The key is valid UTF-8: the byte ff becomes U+FFFD, three bytes long. normalize_path keeps the
  // byte as it is, so a key is for comparing and not for opening files.
  EXPECT_EQ(path_compare_key("/a/\xff"), "/a/\xef\xbf\xbd");
  EXPECT_FALSE(same_path("/Data", "/data"));
  EXPECT_TRUE(same_path("/data/x/..", "/data/"));
  EXPECT_TRUE(path_contains("/data", "/data/x"));
  EXPECT_TRUE(path_contains("/", "/data/x"));
  // Containment goes by whole components; a plain prefix test would accept /data2. The next line
  // shows that a path does not contain itself.
  EXPECT_FALSE(path_contains("/data", "/data2"));
  EXPECT_FALSE(path_contains("/data/", "/data"));
  EXPECT_FALSE(path_contains("/data/x", "/data"));  // the container comes first
}

TEST_F(StorageTest, ValidateStorageRoot) {
  // Checked as text, so neither this folder nor the candidates have to exist.
  const std::string config = "/home/u/.local/share/TovikPellacor";
  const std::string kFull = "存储位置必须使用完整路径";
  const std::string kRoot = "不能把磁盘根目录直接作为Pellacor存储位置";
  const std::string kSame = "Pellacor大文件目录不能与账号配置目录相同";
  const std::string kContains = "Pellacor大文件目录不能包含账号配置目录";
  const std::string kSystem = "不能把系统目录作为Pellacor存储位置";
  struct Case {
    std::string candidate;
    std::string result;  // the normalised root, or the refusal
  };
  // Containment is refused in one direction: a root may lie inside the account folder, as
  // config/storage does, but may not enclose it. For system folders whole names count, so /usr2
  // passes while /usr/local/tovik does not, and /USR passes because case matters. /lib64 and
  // /libx32 are refused along with /lib, but /li is not.
  const Case cases[] = {
      {"data", kFull},
      {"./data", kFull},
      {"", kFull},
      {"/", kRoot},
      {"/.", kRoot},
      {"/x/..", kRoot},
      {"//", kRoot},
      {config, kSame},
      {config + "/./", kSame},
      {"/home/u/.local/share/x/../TovikPellacor", kSame},
      {"/home/u/.local/share", kContains},
      {"/home", kContains},
      {config + "/storage", config + "/storage"},
      {"/home/u/.local/share/TovikPellacor2", "/home/u/.local/share/TovikPellacor2"},
      {"/usr", kSystem},
      {"/usr/local/tovik", kSystem},
      {"/etc/x", kSystem},
      {"/bin", kSystem},
      {"/sbin/x", kSystem},
      {"/lib", kSystem},
      {"/lib64/x", kSystem},
      {"/libx32", kSystem},
      {"/boot", kSystem},
      {"/dev/shm/x", kSystem},
      {"/proc/1", kSystem},
      {"/sys/x", kSystem},
      {"/run/user/1000/x", kSystem},
      {"/var/tmp/x", kSystem},
      {"/usr2/x", "/usr2/x"},
      {"/USR/x", "/USR/x"},
      {"/li/x", "/li/x"},
      {"/opt/Tovik/./工具数据/", "/opt/Tovik/工具数据"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.candidate);
    auto valid = validate_storage_root(c.candidate, config);
    EXPECT_EQ(valid ? valid->native() : valid.error().message(), c.result);
  }
  // The system folders can be replaced (tests use /dev/shm as a second file
  // system).
  hooks_.system_folders = std::vector<std::string>{"/srv/system", "/mnt/sys*"};
  // An entry without a star covers the folder and what lies below it.
  EXPECT_EQ(message_of(validate_storage_root("/srv/system/x", config, hooks_)), kSystem);
  // The star matches the rest of a name, so /mnt/sys* takes in /mnt/system2.
  EXPECT_EQ(message_of(validate_storage_root("/mnt/system2", config, hooks_)), kSystem);
  // The given list replaces the built-in one and does not add to it; otherwise /dev/shm would
  // still be refused.
  EXPECT_EQ(message_of(validate_storage_root("/dev/shm/x", config, hooks_)), "<ok>");
  // Without them the system's own list applies.
  EXPECT_EQ(message_of(validate_storage_root("/dev/shm/x", config)), kSystem);
}

TEST(DefaultStorageRoot, BesideTheInstallationElseInTheAccountFolder) {
  // With an installation path the root is a subfolder of that path; without one it is the folder
  // storage under the account folder.
  EXPECT_EQ(default_storage_root("/cfg", fs::path("/opt/Tovik Pellacor")), fs::path("/opt/Tovik Pellacor/工具数据"));
  EXPECT_EQ(default_storage_root("/cfg", std::nullopt), fs::path("/cfg/storage"));
}

TEST(HasManagedDirs, AnyManagedNameThatCanBeReached) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> make;
    bool expected;
  };
  // One managed name is enough, and its kind is not checked: an empty file called tools counts.
  // Links are followed, so a link to a folder counts and one whose target is missing does not.
  const Case cases[] = {
      {"nothing", [](const fs::path&) {}, false},
      {"only icons", [](const fs::path& d) { fs::create_directories(d / "icons"); }, false},
      {"only the last name", [](const fs::path& d) { fs::create_directories(d / "desktop-update-cache"); }, true},
      {"a file of a managed name", [](const fs::path& d) { test::write_file(d / "tools", ""); }, true},
      {"a link to a folder", [](const fs::path& d) { fs::create_directory_symlink(d, d / "data"); }, true},
      {"a dangling link", [](const fs::path& d) { fs::create_symlink(d / "none", d / "data"); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir dir;
    c.make(dir.path());
    EXPECT_EQ(has_managed_dirs(dir.path()), c.expected);
  }
}

TEST(HasStorageMarker, OnlyOurOwnValidMarker) {
  // Field order and additional fields do not matter. The version must be the number 1 and not the
  // string, the product must match in case, and text after the object or a byte that is not UTF-8
  // spoils the marker.
  const std::pair<std::string, bool> cases[] = {
      {kMarkerBytes, true},
      {R"({"product":"tovik-pellacor","schema_version":1,"note":{"x":[1]}})", true},
      {R"({"schema_version":2,"product":"tovik-pellacor"})", false},
      {R"({"schema_version":1,"product":"Tovik-Pellacor"})", false},
      {R"({"schema_version":"1","product":"tovik-pellacor"})", false},
      {R"({"schema_version":1})", false},
      {R"({"schema_version":1,"product":"tovik-pellacor"} x)", false},
      {R"([1,"tovik-pellacor"])", false},
      {"{\"schema_version\":1,\"product\":\"tovik-pellacor\xff\"}", false},
  };
  for (const auto& [content, valid] : cases) {
    SCOPED_TRACE(content);
    test::TempDir dir;
    test::write_file(dir / ".tovik-storage-v1", content);
    EXPECT_EQ(has_storage_marker(dir.path()), valid);
  }
  test::TempDir dir;
  EXPECT_FALSE(has_storage_marker(dir.path()));
  fs::create_directory(dir / ".tovik-storage-v1");
  EXPECT_FALSE(has_storage_marker(dir.path()));
  // A FIFO in its place is no marker, and looking at it never blocks.
  fs::remove(dir / ".tovik-storage-v1");
  // Opening a FIFO for reading normally waits until someone opens it for writing, and here nobody
  // does.
  ASSERT_EQ(mkfifo((dir / ".tovik-storage-v1").c_str(), 0600), 0);
  // Run in a child with a limit of five seconds, so a blocked open fails this test instead of
  // stopping the whole run. Exit code 1 would mean that the FIFO was taken for a marker.
  auto end = test::run_in_child_within(5, [&] { return has_storage_marker(dir.path()) ? 1 : 0; });
  EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
  EXPECT_EQ(end.code, 0);
}

TEST_F(StorageTest, PrepareMarksAnEmptyFolderOnce) {
  const fs::path root = disk_ / "a" / "b" / "工具数据";
  // Neither a nor b exists yet, so the parents are created as well, and the returned path is the
  // normalised one.
  auto prepared = prepare_storage_root(disk_.path().string() + "/a/./b/工具数据/", config_);
  ASSERT_TRUE(prepared) << prepared.error().one_line();
  EXPECT_EQ(*prepared, root);
  EXPECT_EQ(test::read_file(root / ".tovik-storage-v1"), kMarkerBytes);

  struct stat before {};
  ASSERT_EQ(stat((root / ".tovik-storage-v1").c_str(), &before), 0);
  test::write_file(root / "icons", "");  // other content beside a valid marker is fine
  ASSERT_TRUE(prepare_storage_root(root, config_));
  struct stat after {};
  ASSERT_EQ(stat((root / ".tovik-storage-v1").c_str(), &after), 0);
  // Replacing the file through a temporary one and a rename would give it a new inode number, even
  // with the same bytes.
  EXPECT_EQ(before.st_ino, after.st_ino);  // not written again
}

TEST_F(StorageTest, PrepareRefusesAFolderThatHoldsSomethingElse) {
  const std::string kHoldsOther = "所选目录已有其他文件，请选择空目录或已有的Pellacor数据目录";
  // A temporary file of the marker has its name with one more dot in front, hence the two dots.
  // The row with .notes.txt lacks that name, the row ending in a slash is a folder, and in the
  // last row a real leftover lies beside a user's file. Even an empty subfolder counts as content.
  const test::TreeLayout cases[] = {
      {{"notes.txt", "mine"}},
      {{".tovik-storage-v1", R"({"schema_version":1,"product":"other-product"})"}},
      {{"empty/", ""}},
      // temporary files of something else, or a folder named like one
      {{".notes.txt.4120.0.0a1b2c3d.tmp", ""}},
      {{"..tovik-storage-v1.4120.0.0a1b2c3d.tmp/", ""}},
      {{"..tovik-storage-v1.4120.0.0a1b2c3d.tmp", ""}, {"notes.txt", "mine"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const fs::path root = disk_ / ("root" + std::to_string(i));
    test::write_tree(root, cases[i]);
    // Comparing snapshots shows that a refusal adds no marker and removes no leftover, which
    // matters most in the last row.
    const auto before = test::snapshot(root);
    EXPECT_EQ(chain_of(prepare_storage_root(root, config_)), kHoldsOther);
    EXPECT_EQ(test::snapshot(root), before);
  }
}

// A crash while the marker of a fresh root was written leaves only the
// marker's temporary file: the root is still empty, and is marked now.
TEST_F(StorageTest, PrepareTakesARootHoldingOnlyItsMarkersLeftovers) {
  // Takes the prefix from the function that names temporary files, so the row follows a change of
  // that naming. The result is used as a plain file name inside root0, although the path given
  // here names root.
  const std::string leftover = storage::atomic_temp_prefix(disk_ / "root" / ".tovik-storage-v1", 0) + "0a1b2c3d.tmp";
  const test::TreeLayout cases[] = {
      {{leftover, "{\n  \"schema"}},
      // as earlier versions named them, and several
      {{"..tovik-storage-v1.4120.0.tmp", ""}, {"..tovik-storage-v1.77.3.ffffffff.tmp", "{"}},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    const fs::path root = disk_ / ("root" + std::to_string(i));
    test::write_tree(root, cases[i]);
    auto prepared = prepare_storage_root(root, config_);
    ASSERT_TRUE(prepared) << chain_of(prepared);
    // The one remaining file is the new marker.
    EXPECT_EQ(test::file_digests(root).size(), 1u);  // the leftovers are gone
    EXPECT_EQ(test::read_file(root / ".tovik-storage-v1"), kMarkerBytes);
  }
}

TEST_F(StorageTest, PrepareRefusals) {
  fs::create_directories(disk_ / "real");
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  // The link is refused for being a link, although its target is an empty folder that would do.
  // The next check shows that nothing was written through it.
  EXPECT_EQ(chain_of(prepare_storage_root(disk_ / "link", config_)), "不能把目录连接或符号链接作为Pellacor存储位置");
  EXPECT_TRUE(fs::is_empty(disk_ / "real"));

  test::write_file(disk_ / "file", "");
  // A file stands where a parent folder is needed. The message names the full root that was asked
  // for, followed by the system's reason.
  EXPECT_EQ(chain_of(prepare_storage_root(disk_ / "file" / "root", config_)),
            "无法创建存储目录：" + (disk_ / "file" / "root").string() + ": Not a directory (os error 20)");
  EXPECT_EQ(chain_of(prepare_storage_root(config_, config_)), "Pellacor大文件目录不能与账号配置目录相同");
  // The refusal comes before any folder is created.
  EXPECT_FALSE(fs::exists(config_));
}

TEST_F(StorageTest, StorageConfigGoldenBytes) {
  ASSERT_TRUE(save_storage_config(config_, disk_.path().string() + "/x/./工具数据/"));
  // The path is stored in normalised form, and the file has no newline at its end.
  EXPECT_EQ(test::read_file(config_ / "storage.json"),
            "{\n  \"schema_version\": 1,\n  \"root\": \"" + disk_.path().string() + "/x/工具数据\"\n}");
  auto loaded = load_storage_config(config_);
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, disk_ / "x" / "工具数据");

  // JSON text has to be UTF-8, so such a path is refused instead of being stored with a
  // replacement character, which would name another folder.
  EXPECT_EQ(chain_of(save_storage_config(config_, disk_.path().string() + "/\xff")),
            "path contains invalid UTF-8 characters");
  EXPECT_EQ(chain_of(save_storage_config(config_, "relative")), "存储位置必须使用完整路径");
  EXPECT_EQ(**load_storage_config(config_), disk_ / "x" / "工具数据");  // unchanged
}

TEST_F(StorageTest, LoadStorageConfig) {
  const std::string kInvalid = "Pellacor存储位置记录无效";
  struct Case {
    std::string content;
    std::string result;  // the root, or the chain of the error
  };
  // Columns point at the last character read: in the row without root the closing brace is the
  // 21st character, and the quoted \"1\" ends at the 22nd. 4294967296 is one more than a u32 can
  // hold. Rows with well-formed JSON can still fail, because the root goes through the same path
  // checks as a newly chosen one.
  const Case cases[] = {
      {R"({"schema_version": 1, "root": "/data/工具数据", "extra": [1]})", "/data/工具数据"},
      {R"({"root": "/data/./x/", "schema_version": 1})", "/data/x"},
      {R"({"schema_version": 2, "root": "/data"})", "Pellacor存储位置记录版本不受支持"},
      {R"({"schema_version": "1", "root": "/data"})",
       kInvalid + ": invalid type: string \"1\", expected u32 at line 1 column 22"},
      {R"({"schema_version": 4294967296, "root": "/data"})",
       kInvalid + ": invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"schema_version": 1})", kInvalid + ": missing field `root` at line 1 column 21"},
      {R"([1, "/data"])", kInvalid + ": invalid type: sequence, expected struct StorageConfig at line 1 column 0"},
      {R"({"schema_version": 1, "root": "data"})", "存储位置必须使用完整路径"},
      {R"({"schema_version": 1, "root": "/usr/x"})", "不能把系统目录作为Pellacor存储位置"},
      {"{\"schema_version\": 1, \"root\": \"/\xff\"}", "file content is not valid UTF-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    fs::create_directories(config_);
    test::write_file(config_ / "storage.json", c.content);
    auto loaded = load_storage_config(config_);
    EXPECT_EQ(loaded ? (*loaded)->native() : loaded.error().one_line(), c.result);
  }
  fs::remove(config_ / "storage.json");
  // A missing file means that no root was recorded, which is a normal result and not an error. A
  // folder of that name is treated the same way.
  EXPECT_EQ(*load_storage_config(config_), std::nullopt);
  fs::create_directory(config_ / "storage.json");
  EXPECT_EQ(*load_storage_config(config_), std::nullopt);
}

}  // namespace
}  // namespace tovik::desktop
