// Every storage test owns its world: its own LOCALAPPDATA (and so its own
// account folder, key and settings), and the storage settings back to their
// defaults afterwards.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "desktop/storage/storage_hooks.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"

namespace tovik::desktop {

class StorageTest : public ::testing::Test {
 protected:
  test::UserWorld disk_;
  const std::filesystem::path config_ = disk_.account_folder();
  // The hooks this test's storage calls get.
  StorageHooks hooks_;
};

// A second file system (/dev/shm) for moves that cannot rename. /dev is a
// system folder, so the system folders are narrowed for these tests.
class TwoVolumeTest : public StorageTest {
 protected:
  TwoVolumeTest() { hooks_.system_folders = std::vector<std::string>{"/usr", "/etc"}; }

  // The moves across file systems prove nothing if the two are one.
  void SetUp() override { ASSERT_NE(device_of(disk_.path()), device_of(shm_.path())); }
  static unsigned long device_of(const std::filesystem::path& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? st.st_dev : 0;
  }

  test::TempDir shm_{"/dev/shm"};
};

}  // namespace tovik::desktop
