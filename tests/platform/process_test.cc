#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include "platform/process.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

ProcessLaunch shell(const std::string& script, const fs::path& folder = "/") {
  return ProcessLaunch{.program = "/bin/sh", .arguments = {"-c", script}, .working_directory = folder, .environment = {}};
}

pid_t read_pid(const fs::path& file) {
  EXPECT_TRUE(test::eventually([&] { return fs::exists(file) && fs::file_size(file) > 0; }));
  return static_cast<pid_t>(std::stol(test::read_file(file)));
}

TEST(StartInJob, RunsWithFolderArgumentsAndEnvironment) {
  test::TempDir dir;
  test::ScopedEnv inherited("TOVIK_TEST_INHERITED", "yes");
  test::ScopedEnv replaced("TOVIK_TEST_REPLACED", "old");
  ProcessLaunch launch = shell("echo \"$PWD $TOVIK_TEST_INHERITED $TOVIK_TEST_REPLACED $TOVIK_TEST_NEW $1\" > out.tmp && mv out.tmp out",
                               dir.path());
  launch.arguments.push_back("sh");
  launch.arguments.push_back("arg one");
  launch.environment = {{"TOVIK_TEST_REPLACED", "new"}, {"TOVIK_TEST_NEW", "added"}};
  auto started = start_in_job(launch);
  ASSERT_TRUE(started) << started.error().one_line();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "out"); }));
  EXPECT_EQ(test::read_file(dir / "out"), dir.path().string() + " yes new added arg one\n");
  EXPECT_TRUE(test::eventually([&] { return started->process.has_exited(); }));
  EXPECT_FALSE(process_is_running(started->process.pid()));  // a zombie does not run
  started->job.close();
}

TEST(StartInJob, FailuresOfTheChildAreReported) {
  test::TempDir dir;
  EXPECT_EQ(chain_of(start_in_job(ProcessLaunch{.program = dir / "missing", .arguments = {},
                                                .working_directory = dir.path(), .environment = {}})),
            "exec " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(chain_of(start_in_job(shell("true", dir / "no-folder"))),
            "chdir " + (dir / "no-folder").string() + ": No such file or directory (os error 2)");
}

TEST(StartInJob, ClosingTheJobEndsTheToolAndWhatItStarted) {
  test::TempDir dir;
  auto started = start_in_job(shell("sleep 1000 & echo $! > child.tmp && mv child.tmp child; exec sleep 1000", dir.path()));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t tool = static_cast<pid_t>(started->process.pid());
  const pid_t child = read_pid(dir / "child");
  EXPECT_TRUE(process_is_running(tool));
  EXPECT_TRUE(process_is_running(child));
  EXPECT_FALSE(started->process.has_exited());
  // The program it runs, once the shell has replaced itself.
  EXPECT_TRUE(test::eventually([&] {
    auto image = process_image_path(started->process.pid());
    return image && fs::path(*image).filename() == "sleep";
  }));

  started->job.close();
  EXPECT_TRUE(started->process.has_exited());
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(child); }));
  EXPECT_TRUE(test::process_gone(tool));
  EXPECT_TRUE(process_image_path(started->process.pid()).error().has_code(std::errc::no_such_process));
}

TEST(OpenedProcess, TerminateEndsTheProcessButNotWhatItStarted) {
  test::TempDir dir;
  auto started = start_in_job(shell("sleep 1000 & echo $! > child.tmp && mv child.tmp child; exec sleep 1000", dir.path()));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t grandchild = read_pid(dir / "child");
  const uint32_t tool = started->process.pid();

  auto opened = OpenedProcess::open(tool);
  ASSERT_TRUE(opened) << opened.error().one_line();
  ASSERT_TRUE(opened->terminate());
  EXPECT_TRUE(test::eventually([&] { return !process_is_running(tool); }));
  // What the tool started is the job's to end.
  EXPECT_TRUE(process_is_running(static_cast<uint32_t>(grandchild)));
  started->job.close();
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(grandchild); }));
}

TEST(OpenedProcess, NoSuchProcess) {
  test::TempDir dir;
  auto started = start_in_job(shell("exit 0", dir.path()));
  ASSERT_TRUE(started);
  const uint32_t pid = started->process.pid();
  ASSERT_TRUE(test::eventually([&] { return started->process.has_exited(); }));
  started->job.close();  // collects it: the id now names nothing
  for (uint32_t missing : {pid, 0u, 0x80000000u}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(chain_of(OpenedProcess::open(missing)), "No such process (os error 3)");
  }
}

TEST(ProcessQueries, OtherProcesses) {
  EXPECT_TRUE(process_is_running(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(process_is_running(0));
  EXPECT_FALSE(process_is_running(0x7fffffff));
  EXPECT_EQ(*process_image_path(static_cast<uint32_t>(::getpid())), fs::canonical("/proc/self/exe").string());
  EXPECT_TRUE(image_paths_equal("/a/b", "/a/b"));
  EXPECT_FALSE(image_paths_equal("/a/B", "/a/b"));  // file names are case-sensitive here
}

}  // namespace
}  // namespace tovik::platform
