/*
 * Checks which root is current and how many bytes it holds. StorageLocation answers with a
 * fallback until a root is set. Sizes are built up from saturating_sum over directory_size to
 * storage_usage, which puts the managed folders into groups. Links count nothing and missing
 * folders count 0, but a folder that cannot be read makes the whole count fail.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <iostream>
#include <limits>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/usage.h"
#include "tests/desktop/desktop_world.h"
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

TEST(StorageLocation, FallsBackUntilTheFirstStore) {
  // The path given here is the fallback and not a stored root.
  StorageLocation location("/home/u/.local/share/TovikPellacor/storage");
  EXPECT_EQ(location.current(), "/home/u/.local/share/TovikPellacor/storage");
  location.set("/first");
  EXPECT_EQ(location.current(), "/first");
  location.set_fallback("/elsewhere");  // a stored root wins
  location.set("/second");
  EXPECT_EQ(location.current(), "/second");
}

TEST(StorageLocation, AStateFallsBackToItsOwnAccountFolder) {
  test::DesktopWorld world;
  StartOptions options;
  options.config_dir = world.config();
  options.server = "http://127.0.0.1:1";
  auto opened = open_app_state(options);
  ASSERT_TRUE(opened) << opened.error().one_line();
  // No root has been set on this state, so the answer comes from the fallback derived from
  // config_dir.
  EXPECT_EQ((*opened)->storage.location.current(), world.config() / "storage");
}

TEST(SaturatingSum, StopsAtTheLargestValue) {
  struct Case {
    uint64_t a, b, sum;
  } cases[] = {
      {0, 0, 0},           {1, 2, 3},          {kMax, 0, kMax}, {kMax - 1, 1, kMax},
      {kMax - 1, 2, kMax}, {kMax, kMax, kMax}, {1, kMax, kMax},
  };
  // The pair kMax - 1 and 1 reaches the limit exactly, while kMax - 1 and 2 would wrap round to 0
  // in plain uint64_t arithmetic.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(saturating_sum(cases[i].a, cases[i].b), cases[i].sum);
  }
}

TEST(DirectorySize, LogicalLengthsWithoutLinks) {
  test::TempDir dir;
  // Under t lie 5 + 7 = 12 bytes. The 70000 bytes of big are reached from t through a link, so
  // following it would change the result clearly.
  test::write_tree(dir.path(),
                   {{"t/a", "12345"}, {"t/sub/b", "1234567"}, {"t/empty/", ""}, {"big", std::string(70000, 'x')}});
  fs::create_symlink(dir / "big", dir / "t" / "link-to-file");
  // Points back at its own ancestor: a walk that followed it would come to t again and again.
  fs::create_directory_symlink(dir / "t", dir / "t" / "sub" / "loop");
  fs::create_symlink(dir / "gone", dir / "broken");
  // A sparse file counts its logical length, not the space it takes.
  { test::write_file(dir / "sparse", ""); }
  // Lengthens the file without writing data, so its length and the space it takes can differ
  // widely.
  fs::resize_file(dir / "sparse", 1048577);

  struct Case {
    const char* path;
    uint64_t size;
  } cases[] = {
      {"t", 12},     {"t/a", 5},     {"t/link-to-file", 0}, {"t/sub/loop", 0},
      {"broken", 0}, {"missing", 0}, {"sparse", 1048577},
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
  // The lengths are powers of two, so each sum tells exactly which files went in. Components are 1
  // + 2 = 3, tools are 4 + 8 = 12, and the total 1 + 2 + 4 + 8 + 16 + 32 + 64 is 127. The marker,
  // the icon or the outside file would add 128, 256 or 512.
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
  // Leads to the folder above the root, so following it would count the root a second time and the
  // outside file too.
  fs::create_directory_symlink(dir.path(), root / "tools" / "junction");
  auto usage = storage_usage(root);
  ASSERT_TRUE(usage) << usage.error().one_line();
  EXPECT_EQ(
      json::write(*usage),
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
  // Mode 0 keeps an ordinary user from listing the folder. The other two groups stay readable, yet
  // no partial total may be returned, since it would pass for a complete one.
  chmod((root / "tools" / "t" / "closed").c_str(), 0);
  auto end = test::run_unprivileged(dir.path(), [&] {
    auto usage = storage_usage(root);
    // The exit code carries the verdict, and the printed chain shows what came instead.
    if (chain_of(usage) == "Permission denied (os error 13)") return 0;
    std::cerr << chain_of(usage) << "\n";
    return 1;
  });
  EXPECT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
}

}  // namespace
}  // namespace tovik::desktop
