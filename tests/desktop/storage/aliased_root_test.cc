// Storage roots reached by more than one path: a link above the root, a
// bind mount, a root that is itself a link. A folder is judged by the file
// object it is, never by its text alone, before anything is deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <iostream>
#include <string>

#include "desktop/storage/migration.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/startup.h"
#include "desktop/storage/storage_root.h"
#include "tests/desktop/storage/storage_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/mounts.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

constexpr char kInsideManaged[] = "新的存储位置不能放在原存储目录的受管子目录中";

class AliasedRoot : public TwoVolumeTest {
 protected:
  fs::path make_old_root(const fs::path& root) {
    EXPECT_TRUE(prepare_storage_root(root, config_, hooks_));
    test::write_tree(root, test::mixed_tree("alias"));
    return root;
  }
  fs::path journal() const { return config_ / "storage-migration.json"; }

  // Runs `body` in a child with its own mounts, after `from` is mounted again
  // at `to`; the child's exit code is the result. Skips where the system
  // gives no mount namespace.
  void with_bind_mount(const fs::path& from, const fs::path& to, const std::function<int()>& body) {
    fs::create_directories(to);
    auto end = test::run_in_child([&] {
      const std::string refused = test::enter_private_mount_namespace();
      if (!refused.empty()) {
        std::cerr << refused << "\n";
        return 99;
      }
      const std::string failed = test::bind_mount(from, to);
      if (!failed.empty()) {
        std::cerr << failed << "\n";
        return 98;
      }
      return body();
    });
    ASSERT_TRUE(end.exited) << "signal " << end.code;
    if (end.code == 99) GTEST_SKIP() << "no private mount namespace here";
    EXPECT_EQ(end.code, 0);
  }
};

// Exit code of a child's check: 0 when `got` is `want`, else says both.
int expect_in_child(const std::string& what, const std::string& got, const std::string& want) {
  if (got == want) return 0;
  std::cerr << what << ": got \"" << got << "\", want \"" << want << "\"\n";
  return 1;
}

TEST_F(AliasedRoot, TheSameFolderThroughALinkedParentIsNoMove) {
  const fs::path root = make_old_root(disk_ / "real" / "root");
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  const auto before = test::file_digests(root);
  auto moved = migrate_storage(config_, root, disk_ / "link" / "root", hooks_);
  ASSERT_TRUE(moved) << chain_of(moved);
  EXPECT_EQ(*moved, disk_ / "link" / "root");
  EXPECT_EQ(test::file_digests(root), before);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(**load_storage_config(config_, hooks_), disk_ / "link" / "root");
}

TEST_F(AliasedRoot, TheSameFolderThroughABindMountIsNoMove) {
  const fs::path root = make_old_root(disk_ / "real" / "root");
  const auto before = test::file_digests(root);
  with_bind_mount(disk_ / "real", disk_ / "bind", [&] {
    auto moved = migrate_storage(config_, root, disk_ / "bind" / "root", hooks_);
    if (int failed = expect_in_child("move", chain_of(moved), "<ok>")) return failed;
    if (test::file_digests(root) != before) {
      std::cerr << "the root changed\n";
      return 2;
    }
    if (int failed = expect_in_child("journal", fs::exists(journal()) ? "present" : "absent", "absent")) return failed;
    auto recorded = load_storage_config(config_, hooks_);
    return expect_in_child("recorded", recorded && *recorded ? (*recorded)->string() : "<none>",
                           (disk_ / "bind" / "root").string());
  });
}

// The installation folder named through a link reaches the recorded root:
// the start records the new name and deletes nothing, and the next start
// finds nothing to do.
TEST_F(AliasedRoot, AStartWhoseTargetIsTheRecordedRootByAnotherPath) {
  const fs::path recorded = make_old_root(disk_ / "real" / "opt" / "工具数据");
  ASSERT_TRUE(save_storage_config(config_, recorded, hooks_));
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  ASSERT_TRUE(write_setting("", (disk_ / "link" / "opt").string()));
  const fs::path target = disk_ / "link" / "opt" / "工具数据";
  const auto before = test::file_digests(recorded);
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE(start);
    auto root = settle_storage_root(config_, disk_ / "bin", hooks_);
    ASSERT_TRUE(root) << chain_of(root);
    EXPECT_EQ(*root, target);
    EXPECT_EQ(test::file_digests(recorded), before);
    EXPECT_EQ(**load_storage_config(config_, hooks_), target);
    EXPECT_EQ(**read_setting("StorageRoot"), target.native());
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// A journal whose two roots have become one folder (a link made since) has
// nothing left to move: the start records the root and ends the journal.
TEST_F(AliasedRoot, AJournalNamingOneFolderTwiceIsDone) {
  const fs::path root = make_old_root(disk_ / "real" / "root");
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  fs::create_directories(config_);
  test::write_file(journal(), "{\"schema_version\": 1, \"source\": \"" + root.string() + "\", \"target\": \"" +
                                  (disk_ / "link" / "root").string() + "\"}");
  const auto before = test::file_digests(root);
  auto resumed = resume_storage_migration(config_, hooks_);
  ASSERT_TRUE(resumed && *resumed) << chain_of(resumed);
  EXPECT_EQ(**resumed, disk_ / "link" / "root");
  EXPECT_EQ(test::file_digests(root), before);
  EXPECT_FALSE(fs::exists(journal()));
  EXPECT_EQ(**load_storage_config(config_, hooks_), disk_ / "link" / "root");
}

// A folder the move empties, or the name a source takes while it is
// deleted, can never hold the new root, whatever path names it.
TEST_F(AliasedRoot, ANewRootInAFolderTheMoveEmptiesIsRefusedByAnyPath) {
  const fs::path root = make_old_root(disk_ / "real" / "root");
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  fs::create_directories(disk_ / "elsewhere");
  fs::create_directory_symlink(root / "data", disk_ / "elsewhere" / "data-link");
  const fs::path candidates[] = {
      disk_ / "link" / "root" / "tools",        disk_ / "link" / "root" / "tools" / "x",
      disk_ / "elsewhere" / "data-link" / "x",  root / ".data.migration-removing",
      root / ".tools.migration-removing" / "x", disk_ / "link" / "root" / ".dev.migration-removing",
  };
  const auto before = test::file_digests(root);
  for (const fs::path& candidate : candidates) {
    SCOPED_TRACE(candidate);
    EXPECT_EQ(chain_of(migrate_storage(config_, root, candidate, hooks_)), kInsideManaged);
    EXPECT_EQ(test::file_digests(root), before);
    EXPECT_FALSE(fs::exists(journal()));
  }
}

// A managed folder of the new root that is the old one's own folder,
// mounted again there, never stands in for a copy of it.
TEST_F(AliasedRoot, AManagedFolderMountedIntoTheNewRootIsNoCopy) {
  const fs::path root = make_old_root(disk_ / "old");
  ASSERT_TRUE(prepare_storage_root(disk_ / "new", config_, hooks_));
  const auto tools = test::file_digests(root / "tools");
  with_bind_mount(root / "tools", disk_ / "new" / "tools", [&] {
    auto moved = migrate_storage(config_, root, disk_ / "new", hooks_);
    if (int failed = expect_in_child("move", chain_of(moved),
                                     "迁移Pellacor目录失败：tools: 迁移后的文件校验不一致，原数据已保留")) {
      return failed;
    }
    return expect_in_child("tools kept", test::file_digests(root / "tools") == tools ? "yes" : "no", "yes");
  });
}

TEST_F(AliasedRoot, RetiringNeverRemovesTheNewRootUnderAnotherName) {
  ASSERT_TRUE(prepare_storage_root(disk_ / "real" / "root", config_, hooks_));
  fs::create_directory_symlink(disk_ / "real", disk_ / "link");
  EXPECT_TRUE(retire_old_root(disk_ / "real" / "root", disk_ / "link" / "root"));
  EXPECT_TRUE(has_storage_marker(disk_ / "real" / "root"));
}

// Data moved to another disk with a link left in its place: the folders
// move through the link, the emptied folder at its target is retired and
// the link goes with it, and the next start has nothing left to do.
TEST_F(AliasedRoot, AnOldRootThatIsALinkIsRetiredThroughIt) {
  for (bool across : {false, true}) {
    SCOPED_TRACE(across ? "across file systems" : "one file system");
    fs::remove_all(disk_ / "lad");
    fs::remove_all(disk_ / "other-disk");
    fs::remove_all(disk_ / "opt");
    fs::remove(disk_ / "old");
    fs::remove_all(shm_ / "opt");
    const fs::path real = make_old_root(disk_ / "other-disk" / "root");
    fs::create_directory_symlink(real, disk_ / "old");
    ASSERT_TRUE(save_storage_config(config_, disk_ / "old", hooks_));
    const fs::path install = (across ? shm_.path() : disk_.path()) / "opt";
    ASSERT_TRUE(write_setting("", install.string()));
    const fs::path target = install / "工具数据";
    auto digests = test::file_digests(real);

    for (int start = 1; start <= 2; ++start) {
      SCOPED_TRACE(start);
      auto root = settle_storage_root(config_, disk_ / "bin", hooks_);
      ASSERT_TRUE(root) << chain_of(root);
      EXPECT_EQ(*root, target);
      EXPECT_EQ(test::file_digests(target), digests);
      EXPECT_FALSE(fs::exists(fs::symlink_status(disk_ / "old")));
      EXPECT_FALSE(fs::exists(real));
      EXPECT_TRUE(fs::exists(disk_ / "other-disk"));
      EXPECT_FALSE(fs::exists(journal()));
      EXPECT_EQ(**load_storage_config(config_, hooks_), target);
    }
  }
}

// A link whose target still holds something else keeps both.
TEST_F(AliasedRoot, ALinkedOldRootThatStillHoldsSomethingStays) {
  const fs::path real = disk_ / "other-disk" / "root";
  ASSERT_TRUE(prepare_storage_root(real, config_, hooks_));
  test::write_tree(real, {{"icons/a.png", "png"}});
  fs::create_directory_symlink(real, disk_ / "old");
  EXPECT_TRUE(retire_old_root(disk_ / "old", shm_ / "new"));
  EXPECT_TRUE(fs::is_symlink(disk_ / "old"));
  EXPECT_TRUE(has_storage_marker(real));
  EXPECT_EQ(test::read_file(real / "icons" / "a.png"), "png");
}

}  // namespace
}  // namespace tovik::desktop
