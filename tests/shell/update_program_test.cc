// The desktop program updating itself, as a user sees it: the page checks,
// hears the background download become ready and installs; the agent is
// shut down, the installer runs, and the program starts again in its own
// process, its window back and its page checking once more.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "base/digest.h"
#include "desktop/storage/settings.h"
#include "tests/shell/program_world.h"
#include "tests/support/agent_process.h"
#include "tests/support/fake_platform.h"
#include "tests/support/minisign_key.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"
#include "tests/support/x_server.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr uint32_t kNormal = 1;
const std::string kEndpoint = "/api/v1/desktop-updates/linux/x86_64/" TOVIK_VERSION "?channel=stable";

class UpdateProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    auto started = display_.start("1024x768x24");
    ASSERT_TRUE(started) << started.error().one_line();
    ASSERT_TRUE(desktop::write_setting("", (world_.root() / "install").string()));
    // The program runs from a folder of its own, with a deployment that
    // trusts the test's update key.
    fs::create_directories(bin());
    fs::copy_file(TOVIK_TEST_DESKTOP, program());
    write_file(bin() / "deployment.json", nlohmann::json{{"update_public_key", key_.public_key_base64()}}.dump());
  }

  void TearDown() override {
    eventually([&] { return programs_left().empty(); }, 30s);
  }

  fs::path bin() const { return world_.root() / "bin"; }
  fs::path program() const { return bin() / "tovik-shell-test-desktop"; }

  std::vector<pid_t> programs_left() const { return test::programs_left(world_); }

  Subprocess start(std::vector<std::string> argv) {
    Subprocess::Options options;
    const fs::path home = world_.root() / "home";
    for (const char* folder : {"data", "config", "cache"}) fs::create_directories(home / folder);
    options.env = {{"XDG_DATA_HOME", (home / "data").string()},
                   {"XDG_CONFIG_HOME", (home / "config").string()},
                   {"XDG_CACHE_HOME", (home / "cache").string()},
                   {"NO_AT_BRIDGE", "1"},
                   {"GDK_BACKEND", "x11"},
                   {"MESA_SHADER_CACHE_DISABLE", "true"},
                   {"TOVIK_DESKTOP_SERVER", platform_.base_url()}};
    options.stderr_file = world_.root() / "stderr.txt";
    auto process = Subprocess::start(argv, std::move(options));
    EXPECT_TRUE(process) << process.error().one_line();
    return process ? std::move(*process) : Subprocess();
  }

  std::vector<uint32_t> windows_of(pid_t pid) {
    std::vector<uint32_t> found;
    for (uint32_t window : display_.probe().client_stacking()) {
      if (display_.probe().window_pid(window) == static_cast<uint32_t>(pid) &&
          display_.probe().wm_state(window) == kNormal) {
        found.push_back(window);
      }
    }
    return found;
  }

  // Whether the window shows anything but its background: the share of
  // its pixels that are dark (text) is above nothing.
  bool window_shows_text(uint32_t window) {
    const fs::path shot = world_.root() / "window.png";
    auto taken = Subprocess::start({"/usr/bin/import", "-window", std::to_string(window), shot.string()}, {});
    if (!taken || taken->wait(30s) != 0) return false;
    Subprocess::Options options;
    options.pipe_stdout = true;
    auto measured = Subprocess::start({"/usr/bin/convert", shot.string(), "-colorspace", "Gray", "-threshold", "50%",
                                       "-format", "%[fx:mean]\n", "info:"},
                                      std::move(options));
    if (!measured) return false;
    const auto mean = measured->read_stdout_line(30s);
    return measured->wait(30s) == 0 && mean && !mean->empty() && std::stod(*mean) < 1.0;
  }

  void screenshot(const std::string& name) {
    const fs::path folder = fs::path(TOVIK_SCREENSHOT_DIR);
    fs::create_directories(folder);
    auto shot = Subprocess::start({"/usr/bin/import", "-window", "root", (folder / (name + ".png")).string()}, {});
    ASSERT_TRUE(shot) << shot.error().one_line();
    EXPECT_EQ(shot->wait(30s), 0);
    std::cout << "screenshot: " << (folder / (name + ".png")).string() << "\n";
  }

  AgentWorld world_;
  TestDisplay display_;
  FakePlatform platform_;
  MinisignKey key_;
};

// The inode of the file a process runs.
ino_t image_of(pid_t pid) {
  struct stat info {};
  return ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &info) == 0 ? info.st_ino : 0;
}

TEST_F(UpdateProgram, InstallsTheDownloadedUpdateAndStartsAgainInItsPlace) {
  const fs::path marker = world_.root() / "installed";
  // As a real installer does, it puts a new program file in the running
  // one's place (a copy, renamed over it) and then reports.
  const std::string installer =
      "#!/bin/sh\nset -e\ncd \"$TOVIK_INSTALL_DIR\"\ncp tovik-shell-test-desktop .fresh\n"
      "mv .fresh tovik-shell-test-desktop\nprintf 'installed into %s' \"$TOVIK_INSTALL_DIR\" > '" +
      marker.string() + ".new'\nmv '" + marker.string() + ".new' '" + marker.string() +
      "'\n";  // whole, so the test never reads it half-written
  const nlohmann::json release = {{"version", "9.1.0"},
                                  {"notes", "fixes"},
                                  {"url", platform_.base_url() + "/files/installer"},
                                  {"signature", key_.sign_base64(installer)},
                                  {"sha256", sha256_hex(installer)},
                                  {"size", installer.size()}};
  // Offered to the check and to the install's re-check; the program that
  // starts afterwards is up to date.
  platform_.script("GET", kEndpoint, FakePlatform::json_reply(200, release), 2);
  platform_.script("GET", kEndpoint, {204, "", "", {}, false, {}}, -1);
  FakePlatform::Download download;
  download.block = installer;
  platform_.serve_download("/files/installer", download);

  AgentProcess agent(world_, {"--server", platform_.base_url()});
  ASSERT_TRUE(agent.wait_until_serving());

  struct stat before {};
  ASSERT_EQ(::stat(program().c_str(), &before), 0);
  Subprocess desktop = start({program().string(), "update.html"});
  ASSERT_TRUE(eventually([&] { return fs::exists(marker); }, 60s)) << read_file(world_.root() / "stderr.txt");
  EXPECT_EQ(read_file(marker), "installed into " + bin().string());
  // The agent was shut down before the installer ran.
  EXPECT_EQ(agent.wait_exit(10s), 0) << agent.standard_error();

  // The same process starts again: it takes its single-instance lock anew,
  // shows its window and its page checks again.
  EXPECT_TRUE(eventually([&] { return platform_.count("GET", kEndpoint) == 3; }, 60s))
      << read_file(world_.root() / "stderr.txt");
  // (The X server may give the new window the old one's id: the new
  // connection can get the resource base the old one let go of.)
  EXPECT_TRUE(eventually([&] { return !windows_of(desktop.pid()).empty(); }, 30s))
      << "no window of the restarted program";
  EXPECT_EQ(desktop.wait(0ms), std::nullopt) << read_file(world_.root() / "stderr.txt");
  // A fresh start of the new file: the process runs the installed program,
  // not the image it had before.
  struct stat installed {};
  ASSERT_EQ(::stat(program().c_str(), &installed), 0);
  EXPECT_NE(installed.st_ino, before.st_ino);
  EXPECT_EQ(image_of(desktop.pid()), installed.st_ino);
  EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(desktop.pid()) + "/exe"), program());
  EXPECT_EQ(platform_.count("GET", "/files/installer"), 1u);
  // The fresh page has drawn itself before the picture is taken.
  const auto restarted = windows_of(desktop.pid());
  ASSERT_FALSE(restarted.empty());
  EXPECT_TRUE(eventually([&] { return window_shows_text(restarted.front()); }, 30s)) << "the restarted page is blank";
  screenshot("update-restarted");
  desktop.terminate();
}

}  // namespace
}  // namespace tovik::test
