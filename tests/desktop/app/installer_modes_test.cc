// The installer's command-line modes, run as the installer runs them: the
// real TovikPellacor program in a process of its own, with its own local
// application-data folder; results are its exit code and its settings file.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "desktop/app/installer_modes.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/storage_root.h"
#include "tests/support/expect.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/user_world.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using Snapshot = std::map<std::string, std::string>;

// Builds an installed program with user data in a temporary world. The helpers name its folders,
// run() starts the real program on them, and setting() and data() read back what it left.
class InstallerModes : public ::testing::Test {
 protected:
  // Uses EXPECT and not ASSERT, because ASSERT returns from the function and cannot be used in a
  // constructor.
  InstallerModes() {
    EXPECT_TRUE(desktop::write_setting("", install().string()));
    // As the start-up leaves it: the root recorded in both places.
    EXPECT_TRUE(desktop::prepare_storage_root(root(), config()));
    EXPECT_TRUE(desktop::save_storage_config(config(), root()));
    EXPECT_TRUE(desktop::save_storage_root_setting(root()));
    test::write_tree(root(), {{"tools/m/tool", "t"}, {"data/m/save", "s"}});
    test::write_tree(config(), {{"session.dat", "s"}});
    test::write_tree(web(), {{"cache/x", "x"}});
    fs::create_directories(config() / "big");
    test::write_file(config() / "big" / "file", "");
    // 1048577 is one byte more than a mebibyte, so an estimate that rounds down would give 1 and
    // not 2. Resizing sets the length without writing the content.
    fs::resize_file(config() / "big" / "file", 1048577);
    fs::create_directories(disk_ / "run");
  }

  fs::path lad() const { return disk_.local_app_data(); }
  fs::path config() const { return lad() / "TovikPellacor"; }
  fs::path web() const { return lad() / "com.tovik.pellacor"; }
  fs::path install() const { return disk_ / "opt" / "Tovik Pellacor"; }
  // The storage root lies inside the install folder, so a clean-up has to remove the one and leave
  // the other.
  fs::path root() const { return install() / "工具数据"; }
  // Outside the three folders that data() looks at, so writing a result does not change a
  // snapshot, and the result survives a complete clean-up.
  fs::path settings_file() const { return lad() / "TovikPellacor-user" / "settings.json"; }

  // Returns the program's exit code. -1000 means it did not start, -1001 that the wait of up to 60
  // seconds gave no code; neither can be mistaken for a real exit code, which lies between 0 and
  // 255.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), TOVIK_PELLACOR_BINARY);
    test::Subprocess::Options options;
    options.env["LOCALAPPDATA"] = lad().string();
    options.env["XDG_RUNTIME_DIR"] = disk_.runtime().string();
    // A start without an installer mode opens no window here.
    options.env["DISPLAY"] = "";
    // Without this, GDK could turn to a Wayland display of the session running the tests, and the
    // empty DISPLAY would not be enough.
    options.env["GDK_BACKEND"] = "x11";
    options.stderr_file = disk_ / "stderr.txt";
    auto program = test::Subprocess::start(args, options);
    if (!program) return -1000;
    auto code = program->wait(std::chrono::seconds(60));
    return code ? *code : -1001;
  }
  // A value of the settings file as the installer reads it; "<none>" when
  // it is not there.
  std::string setting(const std::string& name) const {
    auto doc = json::parse(test::read_file(settings_file()));
    if (!doc) return "<unreadable>";
    auto it = doc->find(name);
    return it == doc->end() ? "<none>" : it->get<std::string>();
  }
  // Maps full paths to contents. Each folder also gets an entry of its own, so that a folder
  // deleted whole differs from one that is merely empty.
  Snapshot data() const {
    Snapshot all;
    for (const fs::path& folder : {config(), web(), root()}) {
      for (const auto& [path, content] : test::snapshot(folder)) all[(folder / path).string()] = content;
      all[folder.string()] = fs::exists(folder) ? "there" : "gone";
    }
    return all;
  }

  test::UserWorld disk_;
};

TEST_F(InstallerModes, EstimateWritesWholeMebibytes) {
  EXPECT_EQ(run({"--estimate-uninstall-size"}), 0);
  // 1048577 bytes and a few small files: 2 MiB rounded up.
  EXPECT_EQ(setting("UninstallEstimatedMegabytes"), "2");
  // Anywhere on the line, and before the shutdown mode, which then does
  // not run.
  fs::resize_file(config() / "big" / "file", 3 * 1048576);
  EXPECT_EQ(run({"--shutdown-for-uninstall", "x", "--estimate-uninstall-size"}), 0);
  // The big file is now exactly 3 MiB, so it is the small files beside it that push the sum over
  // and round it up to 4.
  EXPECT_EQ(setting("UninstallEstimatedMegabytes"), "4");
  EXPECT_EQ(setting("UninstallCleanupError"), "<none>");
}

// The settings file is not valid JSON. It must stay as it is: replacing it with a fresh one would
// lose whatever else it held.
TEST_F(InstallerModes, AnEstimateThatCannotBeWrittenExitsWithOne) {
  const std::string broken = "{\"\": ";
  test::write_file(settings_file(), broken);
  EXPECT_EQ(run({"--estimate-uninstall-size"}), 1);
  EXPECT_EQ(test::read_file(settings_file()), broken);
}

TEST_F(InstallerModes, ShutdownWithoutAnAgentSucceedsAndTouchesNothing) {
  const Snapshot before = data();
  EXPECT_EQ(run({"--shutdown-for-uninstall"}), 0);
  EXPECT_EQ(data(), before);
  EXPECT_EQ(setting("UninstallCleanupError"), "<none>");
  EXPECT_EQ(setting("UninstallEstimatedMegabytes"), "<none>");
}

// The mode must be the whole argument, without blanks around it, but its case does not matter, and
// arguments after it are ignored.
TEST_F(InstallerModes, CleanupModesAndTheirResult) {
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string error;
    bool config_kept;
    bool tools_kept;
  } cases[] = {
      {{"--uninstall-cleanup"}, 1, "缺少卸载清理模式", true, true},
      {{"--uninstall-cleanup", " standard"}, 1, "卸载清理模式无效", true, true},
      {{"--uninstall-cleanup", "standard "}, 1, "卸载清理模式无效", true, true},
      {{"--uninstall-cleanup", "partial"}, 1, "卸载清理模式无效", true, true},
      {{"--uninstall-cleanup", "Standard", "ignored"}, 0, "", true, false},
  };
  // The cases share one world, so the order counts: the refused ones come first and must change
  // nothing, and the one that deletes the tools is last.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "(no mode)");
    const Snapshot before = data();
    EXPECT_EQ(run(c.args), c.code);
    EXPECT_EQ(setting("UninstallCleanupError"), c.error);
    EXPECT_EQ(fs::exists(config() / "session.dat"), c.config_kept);
    EXPECT_EQ(fs::exists(root() / "tools"), c.tools_kept);
    if (c.code != 0) {
      EXPECT_EQ(data(), before);
    }
  }
  // The standard mode removes the tools but keeps the data the user made with them.
  EXPECT_EQ(test::read_file(root() / "data" / "m" / "save"), "s");

  // A refusal is the message; then a complete clean-up in capitals.
  const std::string marker = test::read_file(root() / ".tovik-storage-v1");
  // The marker shows that the root belongs to the product. Without it the clean-up stops before
  // deleting anything, so even the configuration folder is still there; with the marker back, the
  // same command goes through.
  fs::remove(root() / ".tovik-storage-v1");
  EXPECT_EQ(run({"--uninstall-cleanup", "complete"}), 1);
  EXPECT_EQ(setting("UninstallCleanupError"), "Pellacor数据目录缺少有效的产品标记，已停止卸载");
  EXPECT_TRUE(fs::exists(config()));
  test::write_file(root() / ".tovik-storage-v1", marker);
  EXPECT_EQ(run({"--uninstall-cleanup", "COMPLETE"}), 0);
  // The success also clears the message left by the refusal before it.
  EXPECT_EQ(setting("UninstallCleanupError"), "");
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_FALSE(fs::exists(web()));
  EXPECT_FALSE(fs::exists(root()));
  EXPECT_TRUE(fs::exists(install()));
}

TEST_F(InstallerModes, TheCleanupOptionCountsOnlyAsTheFirstArgument) {
  const Snapshot before = data();
  // The program then starts normally, and fails without a display before
  // it touches any file.
  EXPECT_EQ(run({"--verbose", "--uninstall-cleanup", "complete"}), 101);
  EXPECT_EQ(test::read_file(disk_ / "stderr.txt"), "run Tovik Pellacor: cannot open the display\n");
  EXPECT_EQ(data(), before);
  EXPECT_EQ(setting("UninstallCleanupError"), "<none>");
}

// The exit code reports the clean-up itself, not the writing of its result: the data is gone, so a
// failure to record that must not look like a failed clean-up.
TEST_F(InstallerModes, ASuccessfulCleanupWhoseResultCannotBeWrittenStillExitsWithZero) {
  const std::string settings_before = test::read_file(settings_file());
  // A tiny file-size limit lets the deletions through but no new settings
  // file; the program ignores SIGXFSZ by inheritance and sees EFBIG.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Ignored signals and resource limits both survive exec, so the program starts with them.
    // Setting them in the child leaves the test process free to write. Unlike run(), this passes
    // on the test's own environment.
    signal(SIGXFSZ, SIG_IGN);
    rlimit tiny{4, 4};
    setrlimit(RLIMIT_FSIZE, &tiny);
    execl(TOVIK_PELLACOR_BINARY, TOVIK_PELLACOR_BINARY, "--uninstall-cleanup", "complete", static_cast<char*>(nullptr));
    // Reached only if execl fails. _exit skips the exit handlers and buffers copied from the test
    // process, and 127 cannot pass for the expected 0.
    _exit(127);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  // Had SIGXFSZ not been ignored, the program could have died of the signal, which would show here
  // and not as an exit code.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(fs::exists(config()));
  EXPECT_EQ(test::read_file(settings_file()), settings_before);
}

// Calls the mode switch directly, with the stop replaced by a lambda, to reach a failure that is
// awkward to bring about with a real process. Success gives 0 and an error gives 1.
TEST(InstallerModeCalls, TheShutdownModeAnswersWithTheInjectedStop) {
  int stops = 0;
  InstallerModeCalls calls;
  calls.shutdown_for_uninstall = [&] {
    ++stops;
    return Status{};
  };
  EXPECT_EQ(run_installer_mode({"TovikPellacor", "--shutdown-for-uninstall"}, calls), 0);
  calls.shutdown_for_uninstall = [&] {
    ++stops;
    return Status(Error("Pellacor仍有受管工具或授权代理未退出"));
  };
  EXPECT_EQ(run_installer_mode({"TovikPellacor", "--shutdown-for-uninstall"}, calls), 1);
  EXPECT_EQ(stops, 2);
  // nullopt means that the line names no installer mode and the program should start as usual. The
  // option joined to its value by `=` is not recognised either.
  EXPECT_EQ(run_installer_mode({"TovikPellacor"}, calls), std::nullopt);
  EXPECT_EQ(run_installer_mode({"TovikPellacor", "--uninstall-cleanup=complete"}, calls), std::nullopt);
}

// Only ASCII letters are folded. The refused texts include a line break at the end, a full-width
// first letter that merely looks like `c`, and a stray byte after a valid word.
TEST(ParseUninstallCleanupMode, AsciiCaseOnlyAndTheWholeText) {
  struct Case {
    std::string text;
    std::string result;
  } cases[] = {
      {"standard", "standard"},          {"STANDARD", "standard"},
      {"Complete", "complete"},          {"complete", "complete"},
      {"", "卸载清理模式无效"},          {"complete\n", "卸载清理模式无效"},
      {"ｃomplete", "卸载清理模式无效"}, {"standard\xff", "卸载清理模式无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto mode = parse_uninstall_cleanup_mode(c.text);
    const std::string got =
        mode ? (*mode == UninstallCleanupMode::kComplete ? "complete" : "standard") : mode.error().message();
    EXPECT_EQ(got, c.result);
  }
}

}  // namespace
}  // namespace tovik::desktop
