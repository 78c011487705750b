// Running an installer from bytes, and the restart by exec.
#include "platform/installer_run.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/temp_dir.h"

namespace tovik::platform {
namespace {

using test::chain_of;

TEST(RunInstaller, RunsTheBytesInAPrivateFolderAndGivesTheStatus) {
  test::TempDir dir;
  const auto report = dir / "report";
  // The script reports its own file's and folder's modes, its argument and
  // the variable it was given, then exits 7.
  const std::string script = "#!/bin/sh\nstat -c %a \"$0\" > '" + report.string() +
                             "'\nstat -c %a \"$(dirname \"$0\")\" >> '" + report.string() +
                             "'\nprintf '%s %s' \"$1\" \"$TOVIK_INSTALL_DIR\" >> '" + report.string() +
                             "'\necho \"$0\" > '" + report.string() + ".path'\nexit 7\n";
  InstallerRun run;
  run.parent = dir.path();
  run.arguments = {"--quiet"};
  run.environment = {{"TOVIK_INSTALL_DIR", "/opt/tovik"}};
  auto status = run_installer(run, script);
  ASSERT_TRUE(status) << status.error().one_line();
  EXPECT_EQ(*status, 7);
  EXPECT_EQ(test::read_file(report), "700\n700\n--quiet /opt/tovik");
  std::string ran = test::read_file(report.string() + ".path");
  ran.pop_back();
  EXPECT_EQ(std::filesystem::path(ran).parent_path().parent_path(), dir.path());
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(ran).parent_path()));  // removed after the run
}

TEST(RunInstaller, FailuresNameTheirStep) {
  test::TempDir dir;
  InstallerRun run;
  run.parent = dir.path();
  EXPECT_EQ(chain_of(run_installer(run, "#!/bin/sh\nkill -9 $$\n")), "installer ended by signal 9");
  run.parent = dir / "missing";
  EXPECT_EQ(chain_of(run_installer(run, "#!/bin/sh\n")),
            "create installer folder in " + run.parent.string() + ": No such file or directory (os error 2)");
  run.parent = dir.path();
  const auto started = run_installer(run, "not a program");
  EXPECT_TRUE(chain_of(started).starts_with("start installer " + dir.path().string() + "/.installer-"))
      << chain_of(started);
  EXPECT_TRUE(chain_of(started).ends_with("/installer: Exec format error (os error 8)")) << chain_of(started);
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Run by the execs below. With TOVIK_EXEC_SELF_REPLACE it first puts a
// copy of its own file in that file's place, as an installer does, and
// restarts; otherwise it reports its process id and its program's file.
TEST(ExecSelf, Probe) {
  const char* report = std::getenv("TOVIK_EXEC_SELF_REPORT");
  if (!report) GTEST_SKIP() << "started by ExecSelf.FreshStartInThePlace";
  if (const char* replace = std::getenv("TOVIK_EXEC_SELF_REPLACE")) {
    auto program = own_program_file();
    if (!program) std::_Exit(92);
    const std::filesystem::path fresh = std::string(replace) + ".new";
    std::filesystem::copy_file(*program, fresh);
    std::filesystem::rename(fresh, *program);
    ::unsetenv("TOVIK_EXEC_SELF_REPLACE");
    (void)exec_self(*program, {program->string(), "--gtest_filter=ExecSelf.Probe"});
    std::_Exit(93);
  }
  auto program = own_program_file();
  test::write_file(report, std::to_string(::getpid()) + " " + (program ? program->string() : "none"));
}

TEST(ExecSelf, FreshStartInThePlace) {
  test::TempDir dir;
  const auto report = dir / "report";
  auto self = own_program_file();
  ASSERT_TRUE(self) << self.error().one_line();
  const test::ChildEnd end = test::run_in_child_within(60, [&] {
    ::setenv("TOVIK_EXEC_SELF_REPORT", report.c_str(), 1);
    test::write_file(dir / "child", std::to_string(::getpid()));
    Status failed = exec_self(*self, {self->string(), "--gtest_filter=ExecSelf.Probe"});
    return failed ? 90 : 91;
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  // The same process, with a fresh program image.
  EXPECT_EQ(test::read_file(report), test::read_file(dir / "child") + " " + self->string());
}

// The installer replaced the program's file while it ran: the restart
// starts the new file, although the process's link to its old image now
// names a deleted file.
TEST(ExecSelf, StartsTheFileAnInstallerPutInItsPlace) {
  test::TempDir dir;
  const auto report = dir / "report";
  const auto copy = dir / "program";
  auto self = own_program_file();
  ASSERT_TRUE(self) << self.error().one_line();
  std::filesystem::copy_file(*self, copy);
  const test::ChildEnd end = test::run_in_child_within(60, [&] {
    ::setenv("TOVIK_EXEC_SELF_REPORT", report.c_str(), 1);
    ::setenv("TOVIK_EXEC_SELF_REPLACE", copy.c_str(), 1);
    test::write_file(dir / "child", std::to_string(::getpid()));
    Status failed = exec_self(copy, {copy.string(), "--gtest_filter=ExecSelf.Probe"});
    return failed ? 90 : 91;
  });
  ASSERT_TRUE(end.exited);
  EXPECT_EQ(end.code, 0);
  EXPECT_EQ(test::read_file(report), test::read_file(dir / "child") + " " + copy.string());
}

}  // namespace
}  // namespace tovik::platform
