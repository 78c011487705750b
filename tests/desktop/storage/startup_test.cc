/*
 * Runs settle_storage_root as a start of the program would and checks where the storage root ends
 * up. The target is a fixed folder name below the installation folder, which is the setting with
 * the empty name, or below the executable's folder if that setting is missing. An old root named
 * by a journal, by storage.json or by a setting, or else the old layout in config_, is moved there
 * first. Afterwards the marker, storage.json and the StorageRoot setting must agree, which
 * expect_settled_at checks together.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "desktop/storage/settings.h"
#include "desktop/storage/startup.h"
#include "desktop/storage/storage_root.h"
#include "storage/atomic_file.h"
#include "tests/desktop/storage/storage_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

class Startup : public StorageTest {
 protected:
  fs::path install() const { return disk_ / "opt" / "Tovik Pellacor"; }
  fs::path target() const { return install() / "工具数据"; }
  fs::path exe_dir() const { return disk_ / "bin"; }
  std::string recorded_root() const {
    auto loaded = load_storage_config(config_);
    return loaded && *loaded ? (*loaded)->native() : std::string("<none>");
  }
  std::string storage_root_setting() const {
    auto value = read_setting("StorageRoot");
    return value && *value ? **value : std::string("<none>");
  }
  void expect_settled_at(const fs::path& root) {
    EXPECT_TRUE(has_storage_marker(root));
    EXPECT_EQ(recorded_root(), root.native());
    EXPECT_EQ(storage_root_setting(), root.native());
  }
};

TEST_F(Startup, AFreshStartPreparesTheRootBesideTheInstallation) {
  ASSERT_TRUE(write_setting("", install().string()));
  auto root = settle_storage_root(config_, exe_dir());
  ASSERT_TRUE(root) << root.error().one_line();
  EXPECT_EQ(*root, target());
  expect_settled_at(target());
  EXPECT_TRUE(fs::is_directory(config_));
}

TEST_F(Startup, TheAccountFolderAndItsFilesAreOpenToTheUserOnly) {
  // With this umask new folders would usually get 0755 and files 0644, so 0700 and 0600 appear
  // only if they are asked for.
  test::ScopedUmask usual(022);
  ASSERT_TRUE(write_setting("", install().string()));
  auto root = settle_storage_root(config_, exe_dir());
  ASSERT_TRUE(root) << root.error().one_line();
  EXPECT_EQ(test::mode_of(config_), 0700);
  EXPECT_EQ(test::mode_of(config_ / "storage.json"), 0600);
}

TEST_F(Startup, WithoutAnInstallationFolderTheExecutablesFolderCounts) {
  // No setting is written, so the lookup of the installation folder finds nothing and exe_dir()
  // takes its place.
  auto root = settle_storage_root(config_, exe_dir());
  ASSERT_TRUE(root) << root.error().one_line();
  EXPECT_EQ(*root, exe_dir() / "工具数据");
  expect_settled_at(exe_dir() / "工具数据");
}

TEST_F(Startup, TheOldRootComesFromTheFirstSourceThatNamesOne) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    fs::path moved_from;
  };
  const fs::path a = disk_ / "a", b = disk_ / "b", c = disk_ / "c";
  // A failed ASSERT in these lambdas leaves only the lambda, not the test, which then goes on with
  // an incomplete arrangement.
  auto record = [&](const fs::path& root) { ASSERT_TRUE(save_storage_config(config_, root)); };
  // Each case leaves the later sources in place or names a different root, so the files that
  // arrive tell which source won. In the last case the journal's move from a to b is finished
  // first and b is then moved to the target; c, though recorded in storage.json, is passed over.
  const Case cases[] = {
      {"storage.json",
       [&] {
         record(a);
         ASSERT_TRUE(write_setting("StorageRoot", b.string()));
       },
       a},
      {"the StorageRoot setting", [&] { ASSERT_TRUE(write_setting("StorageRoot", b.string())); }, b},
      {"the old layout in the account folder", [&] {}, config_},
      {"the journal, whose move runs first",
       [&] {
         record(c);
         // the journal is written once the new root is prepared
         fs::remove_all(b);
         // b was filled with its own files above. They would differ from those of a and stop the
         // journal's move, so b is emptied and only marked again.
         ASSERT_TRUE(prepare_storage_root(b, config_));
         test::write_file(config_ / "storage-migration.json", "{\"schema_version\": 1, \"source\": \"" + a.string() +
                                                                  "\", \"target\": \"" + b.string() + "\"}");
       },
       a},
  };
  for (const Case& c_ : cases) {
    SCOPED_TRACE(c_.what);
    // lad holds settings.json and opt the target of the previous case; either would carry over
    // into this one.
    fs::remove_all(disk_ / "lad");
    fs::remove_all(disk_ / "opt");
    for (const fs::path& root : {a, b, c}) {
      fs::remove_all(root);
      ASSERT_TRUE(prepare_storage_root(root, config_));
      test::write_tree(root, test::mixed_tree(root.filename().string()));
    }
    // Present in all cases, but used as the old root only when neither a journal nor a record nor
    // a setting names another.
    test::write_tree(config_, test::mixed_tree("config"));  // the old layout
    test::write_file(config_ / "session.dat", "stays");
    ASSERT_TRUE(write_setting("", install().string()));
    c_.arrange();
    // Read after the arrangement and before the start, which moves the files away.
    const auto digests = test::file_digests(c_.moved_from);

    auto root = settle_storage_root(config_, exe_dir());
    ASSERT_TRUE(root) << root.error().one_line();
    EXPECT_EQ(*root, target());
    expect_settled_at(target());
    auto moved = test::file_digests(target());
    for (const auto& [relative, digest] : digests) {
      // Only files inside folders are compared, as files at the top of a root are not part of a
      // managed folder.
      if (relative.find('/') == std::string::npos) continue;  // marker, storage.json, session.dat
      EXPECT_EQ(moved[relative], digest) << relative;
    }
    EXPECT_FALSE(fs::exists(config_ / "storage-migration.json"));
    EXPECT_EQ(test::read_file(config_ / "session.dat"), "stays");
  }
}

// A crash while the fresh root's marker was written left only the marker's
// temporary file: the next start marks the root and goes on.
TEST_F(Startup, AStartCutShortWhileMarkingTheFreshRootIsTakenUpAgain) {
  ASSERT_TRUE(write_setting("", install().string()));
  fs::create_directories(target());
  // The name is built with the prefix that atomic writes use, so the file looks like one such
  // write cut short, and its JSON breaks off in the middle of a key.
  test::write_file(target() / (storage::atomic_temp_prefix(target() / ".tovik-storage-v1", 0) + "0a1b2c3d.tmp"),
                   "{\n  \"sche");
  auto root = settle_storage_root(config_, exe_dir());
  ASSERT_TRUE(root) << chain_of(root);
  EXPECT_EQ(*root, target());
  expect_settled_at(target());
  // The one file is the marker; the temporary file is gone.
  EXPECT_EQ(test::file_digests(target()).size(), 1u);
}

TEST_F(Startup, FailuresStopTheStart) {
  fs::create_directories(config_);
  test::write_file(config_ / "storage.json", "{");
  EXPECT_EQ(settle_storage_root(config_, exe_dir()).error().message(), "Pellacor存储位置记录无效");
  // Removed so that the next start gets past the record and fails at the settings instead.
  fs::remove(config_ / "storage.json");

  fs::create_directories(disk_ / "lad" / "TovikPellacor-user");
  fs::permissions(disk_ / "lad" / "TovikPellacor-user", fs::perms(0700));
  test::write_file(disk_ / "lad" / "TovikPellacor-user" / "settings.json", "{\"\": 1");
  EXPECT_EQ(settle_storage_root(config_, exe_dir()).error().message(), "无法读取Pellacor本地设置");

  // The settings can be parsed now, and the installation folder they name lies under /usr/lib, so
  // the target below it is refused.
  test::write_file(disk_ / "lad" / "TovikPellacor-user" / "settings.json", "{\"\": \"/usr/lib/tovik\"}");
  EXPECT_EQ(chain_of(settle_storage_root(config_, exe_dir())), "不能把系统目录作为Pellacor存储位置");
}

}  // namespace
}  // namespace tovik::desktop
