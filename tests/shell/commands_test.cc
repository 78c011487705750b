// The program's command table behind the real bridge, called from the page
// as the interface calls it: a task's answer and the event it emits reach
// the page, as do a download's progress events from the thread that
// downloads; a bad argument, a command this build lacks and an unknown name
// are refused with their texts.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "base/json/writer.h"
#include "desktop/app/subsystems.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_root.h"
#include "desktop/tools/package_download.h"
#include "tests/shell/shell_harness.h"
#include "tests/support/fake_platform.h"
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

  ShellHarness::Options options;
  options.commands = desktop::add_desktop_commands;
  ShellHarness harness(options);
  harness.state().config_dir = config;
  harness.state().storage.location.set(old_root);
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
            json::write(Json{{"error",
                              "invalid args `authenticated` for command `set_window_mode`: invalid type: "
                              "string, expected a boolean"}}));
  EXPECT_EQ(json::write(harness.invoke("install_and_launch", Json::object())),
            json::write(Json{{"error",
                              "invalid args `moduleId` for command `install_and_launch`: missing required key "
                              "`moduleId`"}}));
  EXPECT_EQ(json::write(harness.invoke("Desktop_version", Json::object())),
            json::write(Json{{"error", "command Desktop_version not found"}}));
}

TEST(ShellCommands, ADownloadsProgressReachesThePageInOrderFromItsThread) {
  TempDir disk;
  FakePlatform platform;
  constexpr uint64_t kSize = uint64_t{3} << 20;
  platform.serve_download("/downloads/writer.tvpkg", {std::string(64 * 1024, 'w'), kSize});
  ShellHarness harness;
  harness.state().deployment.server = "https://api.tovik.test";
  harness.state().deployment.download_host = "127.0.0.1";
  ASSERT_TRUE(harness.wait_ready());
  ASSERT_TRUE(harness.eval("window.record('tool-download-progress'); return null;"));

  std::atomic<bool> done{false};
  Status downloaded;
  std::thread worker([&] {
    downloaded = desktop::download_package(harness.state(), "writer", platform.base_url() + "/downloads/writer.tvpkg",
                                           kSize, disk / "writer.tvpkg", desktop::ProgressLabels{});
    done = true;
  });
  const bool finished = run_until([&] { return done.load(); });
  worker.join();
  ASSERT_TRUE(finished);
  ASSERT_TRUE(downloaded) << downloaded.error().one_line();

  Result<Json> seen = Json();
  ASSERT_TRUE(run_until([&] {
    seen = harness.eval("return window.received['tool-download-progress'];");
    return seen && !seen->empty() && seen->back().value("downloaded", uint64_t{0}) == kSize;
  })) << (seen ? seen->dump() : seen.error().one_line());
  uint64_t before = 0;
  for (const Json& event : *seen) {
    EXPECT_EQ(event["module_id"], "writer");
    EXPECT_EQ(event["total"], kSize);
    EXPECT_GE(event["downloaded"].get<uint64_t>(), before) << "out of order";
    before = event["downloaded"].get<uint64_t>();
  }
}

}  // namespace
}  // namespace tovik::test
