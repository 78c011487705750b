// The program's command table behind the real bridge, called from the page
// as the interface calls it: a task's answer and the event it emits reach
// the page; a bad argument, a command this build lacks and an unknown name
// are refused with their texts.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/writer.h"
#include "desktop/app/subsystems.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_root.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;

TEST(ShellCommands, AMigrationCalledFromThePageAnswersThereAndItsEventReachesThePage) {
  TempDir disk;
  const fs::path config = disk / "config";
  const fs::path old_root = disk / "old";
  const fs::path new_root = disk / "新的位置";
  fs::create_directories(config);
  ASSERT_TRUE(desktop::prepare_storage_root(old_root, config));
  fs::create_directories(old_root / "tools" / "writer");
  write_file(old_root / "tools" / "writer" / "tool", "12345");
  desktop::set_storage_root(old_root);

  ShellHarness::Options options;
  options.commands = desktop::add_desktop_commands;
  ShellHarness harness(options);
  harness.state().config_dir = config;
  harness.state().neighbours.shutdown_agent = [] { return Status{}; };
  ASSERT_TRUE(harness.wait_ready());
  ASSERT_TRUE(harness.eval("window.record('storage-location-changed'); return null;"));

  const Json moved = harness.invoke("migrate_storage_location", {{"destination", new_root.string()}});
  ASSERT_TRUE(moved.contains("ok")) << moved.dump();
  EXPECT_EQ(moved["ok"]["root"], new_root.string());
  EXPECT_EQ(moved["ok"]["migration_in_progress"], false);
  EXPECT_EQ(read_file(new_root / "tools" / "writer" / "tool"), "12345");
  ASSERT_TRUE(run_until([&] { return harness.read("window.received['storage-location-changed'].length") == Json(1); }));
  EXPECT_EQ(json::write(harness.read("window.received['storage-location-changed'][0]")),
            json::write(Json{{"root", new_root.string()}}));
  EXPECT_TRUE(harness.snapshot("commands-after-migration"));
}

TEST(ShellCommands, ThePageGetsEachAnswerAndEachRefusalWithItsText) {
  ShellHarness::Options options;
  options.commands = desktop::add_desktop_commands;
  ShellHarness harness(options);
  ASSERT_TRUE(harness.wait_ready());
  EXPECT_EQ(json::write(harness.invoke("desktop_version", Json::object())), R"({"ok":"1.3.54"})");
  EXPECT_EQ(json::write(harness.invoke("set_window_mode", {{"authenticated", "yes"}})),
            json::write(Json{{"error", "invalid args `authenticated` for command `set_window_mode`: invalid type: "
                                       "string, expected a boolean"}}));
  EXPECT_EQ(json::write(harness.invoke("install_and_launch", {{"moduleId", "writer"}})),
            json::write(Json{{"error", "command install_and_launch is not available in this build"}}));
  EXPECT_EQ(json::write(harness.invoke("Desktop_version", Json::object())),
            json::write(Json{{"error", "command Desktop_version not found"}}));
}

}  // namespace
}  // namespace tovik::test
