#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>

#include "base/json/writer.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/usage.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/unprivileged.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

TEST(CurrentStorageRoot, FallsBackUntilTheFirstStore) {
  // The cell is process-wide: a child starts with it uninitialised.
  test::TempDir dir;
  auto end = test::run_in_child([&] {
    test::ScopedEnv lad("LOCALAPPDATA", (dir / "a").string());
    if (current_storage_root() != dir / "a" / "TovikPellacor" / "storage") return 1;
    // Computed again at each call.
    test::ScopedEnv other("LOCALAPPDATA", (dir / "b").string());
    if (current_storage_root() != dir / "b" / "TovikPellacor" / "storage") return 2;
    set_storage_root(dir / "first");
    if (current_storage_root() != dir / "first") return 3;
    set_storage_root(dir / "second");
    if (current_storage_root() != dir / "second") return 4;
    return 0;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

TEST(SaturatingSum, StopsAtTheLargestValue) {
  struct Case {
    uint64_t a, b, sum;
  } cases[] = {
      {0, 0, 0}, {1, 2, 3}, {kMax, 0, kMax}, {kMax - 1, 1, kMax}, {kMax - 1, 2, kMax}, {kMax, kMax, kMax}, {1, kMax, kMax},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saturating_sum(cases[i].a, cases[i].b), cases[i].sum);
  }
}

TEST(DirectorySize, LogicalLengthsWithoutLinks) {
  test::TempDir dir;
  test::write_tree(dir.path(), {{"t/a", "12345"}, {"t/sub/b", "1234567"}, {"t/empty/", ""}, {"big", std::string(70000, 'x')}});
  fs::create_symlink(dir / "big", dir / "t" / "link-to-file");
  fs::create_directory_symlink(dir / "t", dir / "t" / "sub" / "loop");
  fs::create_symlink(dir / "gone", dir / "broken");
  // A sparse file counts its logical length, not the space it takes.
  { test::write_file(dir / "sparse", ""); }
  fs::resize_file(dir / "sparse", 1048577);

  struct Case {
    const char* path;
    uint64_t size;
  } cases[] = {
      {"t", 12}, {"t/a", 5}, {"t/link-to-file", 0}, {"t/sub/loop", 0}, {"broken", 0}, {"missing", 0}, {"sparse", 1048577},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto size = directory_size(dir / c.path);
    ASSERT_TRUE(size) << size.error().one_line();
    EXPECT_EQ(*size, c.size);
  }
}

TEST(StorageUsage, GroupsTheManagedFoldersAndNothingElse) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_tree(root, {
                             {"components/c/f", std::string(1, 'c')},
                             {"component-packages/p", std::string(2, 'p')},
                             {"tools/t/1.0/exe", std::string(4, 't')},
                             {"packages/t.tvpkg", std::string(8, 'k')},
                             {"data/t/save", std::string(16, 'd')},
                             {"dev/approvals.json", std::string(32, 'v')},
                             {"desktop-update-cache/setup", std::string(64, 'u')},
                             {".tovik-storage-v1", std::string(128, 'm')},
                             {"icons/tovik-pellacor.png", std::string(256, 'i')},
                         });
  test::write_file(dir / "outside", std::string(512, 'o'));
  fs::create_symlink(dir / "outside", root / "data" / "t" / "link");
  fs::create_directory_symlink(dir.path(), root / "tools" / "junction");
  auto usage = storage_usage(root);
  ASSERT_TRUE(usage) << usage.error().one_line();
  EXPECT_EQ(json::write(*usage),
            R"({"total_bytes":127,"components_bytes":3,"tools_bytes":12,"data_bytes":16,"development_bytes":32,"update_cache_bytes":64})");

  // A root without any managed folder counts 0 everywhere.
  auto empty = storage_usage(dir / "no-root");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->total_bytes, 0u);
}

TEST(StorageUsage, AFolderThatCannotBeListedFailsTheWholeCount) {
  test::TempDir dir;
  const fs::path root = dir / "root";
  test::write_tree(root, {{"components/c", "1"}, {"tools/t/closed/x", "1"}, {"data/d", "1"}});
  chmod(dir.path().c_str(), 0755);
  chmod((root / "tools" / "t" / "closed").c_str(), 0);
  auto end = test::run_unprivileged(dir.path(), [&] {
    auto usage = storage_usage(root);
    if (chain_of(usage) == "Permission denied (os error 13)") return 0;
    std::cerr << chain_of(usage) << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace tovik::desktop
