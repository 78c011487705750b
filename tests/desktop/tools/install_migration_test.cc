// A storage migration and an install never overlap: the migration waits
// for the install lock, so an install that runs finishes in the old root
// and is moved with it, and no launch starts while the root moves.
#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/storage/storage_root.h"
#include "desktop/tools/install.h"
#include "desktop/tools/tool_launch.h"
#include "tests/desktop/tools/install_hold.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Runs the install and the migration on threads of their own, stops the install halfway and looks
// at what the migration and a launch do meanwhile. After the release both must succeed, with the
// installed version in the new root.
TEST(InstallAndMigration, AnInstallHoldingTheLockDelaysTheMigration) {
  test::InstallWorld world;
  AppState& state = world.state();
  ASSERT_TRUE(prepare_storage_root(world.root(), state.config_dir));
  ASSERT_TRUE(save_storage_config(state.config_dir, world.root()));
  const test::PackageFiles files = {{"bin/tool", "program"}};
  const ReleaseEnvelope release = world.publish_tool(
      "m", "1.0", test::tool_package(test::module_manifest("m", "1.0", files, "bin/tool"), files), files, "bin/tool");

  test::InstallHold hold(state, "tool/package");
  // Atomic because the hook runs on the migration's thread while the test reads the flag.
  std::atomic<bool> agent_shut{false};
  state.neighbours.shutdown_agent = [&] {
    agent_shut = true;
    return Status{};
  };

  auto install = std::async(std::launch::async, [&] { return install_tool_release(state, "m", release); });
  hold.wait_until_held();
  const fs::path new_root = world.dir() / "new-root";
  auto migration = std::async(std::launch::async, [&] { return migrate_storage_location(state, new_root.string()); });
  // Without this wait the timeout below could pass merely because the migration's thread had not
  // started yet.
  ASSERT_TRUE(test::eventually([&] { return state.storage.migration_in_progress.load(); }));
  EXPECT_EQ(migration.wait_for(300ms), std::future_status::timeout);
  EXPECT_FALSE(agent_shut) << "the migration went ahead of the install";
  // Returns while the install is still held, so the refusal comes from the migration flag and does
  // not wait for the install to end.
  auto refused = launch_tool(state, "m");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "存储位置正在迁移，请稍候");

  hold.release();
  auto installed = install.get();
  ASSERT_TRUE(installed) << installed.error().one_line();
  auto moved = migration.get();
  ASSERT_TRUE(moved) << moved.error().one_line();
  EXPECT_TRUE(agent_shut);
  EXPECT_EQ(state.storage.location.current(), fs::path(moved->root));
  // The marker holds the digest of the package file. Building the package again from the same
  // manifest and files must therefore give the same bytes.
  EXPECT_EQ(test::read_file(fs::path(moved->root) / "tools" / "m" / "1.0" / ".verified"),
            test::sha256_of(test::tool_package(test::module_manifest("m", "1.0", files, "bin/tool"), files)));
  // The tools were moved and not just copied, so the old root no longer has the folder.
  EXPECT_FALSE(fs::exists(world.root() / "tools"));
}

}  // namespace
}  // namespace tovik::desktop
