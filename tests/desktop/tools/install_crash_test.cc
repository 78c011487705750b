// An install killed at any of its steps, or in the middle of a download,
// leaves the previous state or a complete, marked install; the next install
// completes it.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/tools/install.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::chain_of;
using test::PackageFiles;
using test::random_bytes;
using Files = std::map<std::string, std::string>;

const PackageFiles kOld = {{"bin/tool", "old program"}};
const PackageFiles kNew = {
    {"bin/tool", "program"}, {"data/big.bin", random_bytes(700 * 1024, 2)}, {"lib/a.dll", "a"}, {"lib/b.dll", "b"}};
const PackageFiles kDotnet = {{"host/hostfxr.dll", "fxr"}, {"shared/runtime.dll", random_bytes(300 * 1024, 3)}};
const PackageFiles kCodec = {{"codec.dll", random_bytes(400 * 1024, 4)}, {"codec.json", "{}"}};
const json kDependencies = json::array({{{"component_id", "tovik-dotnet8-wpf-x64"}, {"version", "8.0.28"}},
                                        {{"component_id", "tovik-codec-x64"}, {"version", "2.0"}}});

// Where a child is killed: the nth time a step is passed, or the first
// download event of a resource (the package file half written).
struct KillPoint {
  std::string step;  // "tool/renamed", "tovik-codec-x64/file", or "download <resource>"
  int nth = 1;
};

class InstallCrash : public ::testing::Test {
 protected:
  InstallCrash() {
    world_.provide_builtin(kDotnet, {"host/hostfxr.dll"});
    world_.publish_component("tovik-codec-x64", "2.0", kCodec, {"codec.dll"});
    old_ = world_.publish_tool("m", "0.9.0",
                               test::tool_package(test::module_manifest("m", "0.9.0", kOld, "bin/tool"), kOld), kOld,
                               "bin/tool");
    new_ = world_.publish_tool(
        "m", "1.0.0", test::tool_package(test::module_manifest("m", "1.0.0", kNew, "bin/tool", kDependencies), kNew),
        kNew, "bin/tool", kDependencies);
  }

  // A root with only the previous version installed.
  void previous_state() {
    fs::remove_all(world_.root());
    ASSERT_TRUE(install_tool_release(world_.state(), "m", old_));
  }

  test::InstallWorld world_;
  ReleaseEnvelope old_;
  ReleaseEnvelope new_;
};

TEST_F(InstallCrash, TheNextInstallCompletesWhatAKillCutShort) {
  // The steps of one whole install, in order, and its result.
  previous_state();
  const Files before = world_.files();
  std::mutex mutex;
  std::vector<std::string> steps;
  world_.state().tools.on_install_step = [&](std::string_view step) {
    std::lock_guard lock(mutex);
    steps.emplace_back(step);
  };
  ASSERT_TRUE(install_tool_release(world_.state(), "m", new_))
      << chain_of(install_tool_release(world_.state(), "m", new_));
  world_.state().tools.on_install_step = nullptr;
  const Files complete = world_.files();

  std::vector<KillPoint> points;
  std::map<std::string, int> seen;
  for (const std::string& step : steps) points.push_back({step, ++seen[step]});
  points.push_back({"download tool"});
  points.push_back({"download tovik-codec-x64"});
  ASSERT_GT(points.size(), 30u);

  const std::vector<std::string> marked = {"tools/m/1.0.0/", "components/tovik-dotnet8-wpf-x64/8.0.28/",
                                           "components/tovik-codec-x64/2.0/"};
  for (const KillPoint& point : points) {
    SCOPED_TRACE(point.step + " #" + std::to_string(point.nth));
    previous_state();
    auto end = test::run_in_child([&] {
      std::atomic<int> count{0};
      auto kill_here = [&](const std::string& step) {
        if (step == point.step && ++count == point.nth) ::kill(::getpid(), SIGKILL);
      };
      world_.state().tools.on_install_step = [&](std::string_view step) { kill_here(std::string(step)); };
      world_.events().on_event = [&](const std::string& payload) {
        const json p = json::parse(payload);
        if (p["phase"] == "download") {
          kill_here("download " +
                    (p["resource_type"] == "tool" ? std::string("tool") : p["resource_name"].get<std::string>()));
        }
      };
      (void)install_tool_release(world_.state(), "m", new_);
      return 3;  // the point was never reached
    });
    ASSERT_FALSE(end.exited) << "exit code " << end.code;
    ASSERT_EQ(end.code, SIGKILL);
    // A state of its own for the parent: the child shared the old one's
    // open connections and may have left a request unanswered on one.
    world_.reopen();

    // What the kill left: the previous version as it was, and every marked
    // folder complete.
    const Files left = world_.files();
    for (const auto& [path, content] : before) {
      if (path.starts_with("tools/m/0.9.0/")) {
        EXPECT_EQ(left.count(path) ? left.at(path) : "<missing>", content) << path;
      }
    }
    for (const std::string& folder : marked) {
      const auto marker = left.find(folder + ".verified");
      if (marker == left.end() || marker->second != complete.at(folder + ".verified")) continue;
      for (const auto& [path, content] : complete) {
        if (path.starts_with(folder)) {
          EXPECT_EQ(left.count(path) ? left.at(path) : "<missing>", content) << path;
        }
      }
    }

    auto again = install_tool_release(world_.state(), "m", new_);
    ASSERT_TRUE(again) << chain_of(again);
    EXPECT_EQ(world_.files(), complete);
    // No staging folder stays behind.
    for (const auto& [path, what] : test::snapshot(world_.root())) {
      EXPECT_EQ(path.find(".installing"), std::string::npos) << path;
    }
  }
}

}  // namespace
}  // namespace tovik::desktop
