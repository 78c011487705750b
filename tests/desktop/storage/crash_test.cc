// A start that is cut short at any point of a migration, then a start that
// runs to its end: every file arrives once, unchanged, and the move is
// recorded with no journal left.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <ostream>
#include <string>

#include <unistd.h>

#include "desktop/storage/settings.h"
#include "desktop/storage/startup.h"
#include "desktop/storage/storage_root.h"
#include "tests/desktop/storage/storage_fixture.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;

// Differs from the child's own return value of 1, so a crash point that is never reached fails the
// test instead of passing for a crash.
constexpr int kCrashed = 77;

struct CrashPoint {
  const char* what;
  bool across_file_systems;
  MigrationStep step;
  int nth;                  // the nth time the step is reached...
  const char* detail_part;  // ...with this in its detail
};

// Within one file system the six managed folders are renamed, so the sixth kFolderRenamed is the
// last one. Across file systems a folder is copied to a partial folder, renamed into place and its
// source deleted, which gives the other cut points. An empty detail_part is found in any detail.
const CrashPoint kCrashPoints[] = {
    {"right after the journal is written", true, MigrationStep::kJournalWritten, 1, ""},
    {"after the second folder rename", false, MigrationStep::kFolderRenamed, 2, ""},
    {"after the last folder rename", false, MigrationStep::kFolderRenamed, 6, ""},
    {"in the middle of a copy", true, MigrationStep::kFileCopied, 3, "/.tools.migration-partial/"},
    {"after a partial folder is renamed", true, MigrationStep::kPartialRenamed, 3, ""},
    {"in the middle of the source deletion", true, MigrationStep::kFileRemoved, 2, "/.tools.migration-removing/"},
    {"before the journal is removed", true, MigrationStep::kBeforeJournalRemoved, 1, ""},
    {"before the journal is removed, one file system", false, MigrationStep::kBeforeJournalRemoved, 1, ""},
};

void PrintTo(const CrashPoint& point, std::ostream* out) { *out << point.what; }

// The storage fixture is a gtest test already, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class Crash : public TwoVolumeTest, public ::testing::WithParamInterface<CrashPoint> {};

TEST_P(Crash, TheNextStartFinishesTheMove) {
  const CrashPoint& point = GetParam();
  test::TreeLayout layout = test::mixed_tree("crash");
  // Enough files under tools that the third copy and the second deletion there fall well before
  // the end. Sizes run from 1000 to 95277 bytes (1000 + 23 * 4099) and each file has its own
  // letter, so a shortened or swapped file changes the digests.
  for (int i = 0; i < 24; ++i) layout["tools/many/f" + std::to_string(i)] = std::string(1000 + i * 4099, 'a' + i % 26);
  const fs::path old_root = disk_ / "old";
  ASSERT_TRUE(prepare_storage_root(old_root, config_, hooks_));
  test::write_tree(old_root, layout);
  ASSERT_TRUE(save_storage_config(config_, old_root, hooks_));
  const fs::path install = (point.across_file_systems ? shm_.path() : disk_.path()) / "opt";
  ASSERT_TRUE(write_setting("", install.string()));
  const fs::path target = install / "工具数据";
  const auto originals = test::file_digests(old_root);

  auto end = test::run_in_child([&] {
    static std::atomic<int> seen{0};
    hooks_.on_migration_step = [&](MigrationStep step, std::string_view detail) {
      // The counter goes up only when step and detail both match, as && stops before it otherwise.
      // _exit runs no destructors or exit handlers, so nothing is tidied up, just as in a crash.
      if (step == point.step && detail.find(point.detail_part) != std::string_view::npos && ++seen == point.nth) {
        _exit(kCrashed);
      }
    };
    (void)settle_storage_root(config_, disk_ / "bin", hooks_);
    return 1;  // the crash point was never reached
  });
  ASSERT_TRUE(end.exited);
  ASSERT_EQ(end.code, kCrashed);

  // The hook was set in the child's copy of the fixture, so this start runs without it and has
  // only what the child left on disk to go on.
  auto root = settle_storage_root(config_, disk_ / "bin", hooks_);
  ASSERT_TRUE(root) << root.error().one_line();
  EXPECT_EQ(*root, target);
  EXPECT_EQ(test::file_digests(target), originals);
  EXPECT_FALSE(fs::exists(old_root));
  for (const auto& entry : fs::recursive_directory_iterator(target)) {
    EXPECT_EQ(entry.path().filename().string().find(".migration-"), std::string::npos) << entry.path();
  }
  EXPECT_FALSE(fs::exists(config_ / "storage-migration.json"));
  EXPECT_EQ(**load_storage_config(config_, hooks_), target);
  EXPECT_EQ(**read_setting("StorageRoot"), target.native());
}

INSTANTIATE_TEST_SUITE_P(Points, Crash, ::testing::ValuesIn(kCrashPoints),
                         [](const ::testing::TestParamInfo<CrashPoint>& info) {
                           // gtest wants names without spaces or punctuation: "in the middle of a
                           // copy" becomes "inthemiddleofacopy". What is left must still differ
                           // between the points.
                           std::string name;
                           for (const char* c = info.param.what; *c; ++c) {
                             if (std::isalnum(static_cast<unsigned char>(*c))) name += *c;
                           }
                           return name;
                         });

}  // namespace
}  // namespace tovik::desktop
