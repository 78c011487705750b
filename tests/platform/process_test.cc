/*
 * Checks starting a program inside a job, what closing the job ends, and the questions asked about
 * processes. A launch describes program, folder, arguments and environment; start_in_job gives
 * back the process together with the job that holds it and what it starts. The job works through a
 * cgroup of its own where it can have one, and otherwise through a guard process that is the
 * tool's parent, so several tests turn the cgroup off to reach the second way. Tools report
 * progress through files, which the tests wait for before they look at process ids.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "platform/process.h"
#include "tests/support/expect.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::platform {
namespace {

namespace fs = std::filesystem;
using test::chain_of;

// Arguments added after the script become $0, $1 and so on, as sh -c defines it.
ProcessLaunch shell(const std::string& script, const fs::path& folder = "/") {
  return ProcessLaunch{
      .program = "/bin/sh", .arguments = {"-c", script}, .working_directory = folder, .environment = {}};
}

TEST(StartInJob, RunsWithFolderArgumentsAndEnvironment) {
  test::TempDir dir;
  test::ScopedEnv inherited("TOVIK_TEST_INHERITED", "yes");
  test::ScopedEnv replaced("TOVIK_TEST_REPLACED", "old");
  // The output is written under another name and then renamed, so once "out" exists it is
  // complete. Waiting for a file still being written could read half a line.
  ProcessLaunch launch =
      shell("echo \"$PWD $TOVIK_TEST_INHERITED $TOVIK_TEST_REPLACED $TOVIK_TEST_NEW $1\" > out.tmp && mv out.tmp out",
            dir.path());
  // This one becomes $0, so that "arg one" arrives as $1. Its space shows that arguments are
  // passed on whole.
  launch.arguments.push_back("sh");
  launch.arguments.push_back("arg one");
  launch.environment = {{"TOVIK_TEST_REPLACED", "new"}, {"TOVIK_TEST_NEW", "added"}};
  auto started = start_in_job(launch);
  ASSERT_TRUE(started) << started.error().one_line();
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "out"); }));
  EXPECT_EQ(test::read_file(dir / "out"), dir.path().string() + " yes new added arg one\n");
  EXPECT_TRUE(test::eventually([&] { return started->process.has_exited(); }));
  // The exited process may still be uncollected, and a bare signal-0 probe would find such an id
  // alive.
  EXPECT_FALSE(process_is_running(started->process.pid()));  // a zombie does not run
  started->job.close();
}

TEST(StartInJob, FailuresOfTheChildAreReported) {
  test::TempDir dir;
  // The program fails to start only in the child, yet the error comes back from start_in_job
  // itself, naming the step (exec or chdir) and its path.
  EXPECT_EQ(chain_of(start_in_job(ProcessLaunch{
                .program = dir / "missing", .arguments = {}, .working_directory = dir.path(), .environment = {}})),
            "exec " + (dir / "missing").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(chain_of(start_in_job(shell("true", dir / "no-folder"))),
            "chdir " + (dir / "no-folder").string() + ": No such file or directory (os error 2)");
}

TEST(StartInJob, ClosingTheJobEndsTheToolAndWhatItStarted) {
  test::TempDir dir;
  // The script leaves its background child's id in a file, then execs sleep. The exec keeps the
  // process id, so the id we were given names first the shell and then the sleep.
  auto started =
      start_in_job(shell("sleep 1000 & echo $! > child.tmp && mv child.tmp child; exec sleep 1000", dir.path()));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t tool = static_cast<pid_t>(started->process.pid());
  const pid_t child = test::read_pid_file(dir / "child");
  EXPECT_TRUE(process_is_running(tool));
  EXPECT_TRUE(process_is_running(child));
  EXPECT_FALSE(started->process.has_exited());
  // The program it runs, once the shell has replaced itself.
  EXPECT_TRUE(test::eventually([&] {
    auto image = process_image_path(started->process.pid());
    return image && fs::path(*image).filename() == "sleep";
  }));

  started->job.close();
  // Checked without waiting, unlike the child below: close returns only once the tool itself has
  // ended.
  EXPECT_TRUE(started->process.has_exited());
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(child); }));
  EXPECT_TRUE(test::process_gone(tool));
  // The job has collected the tool, so its id no longer names even a zombie.
  EXPECT_TRUE(process_image_path(started->process.pid()).error().has_code(std::errc::no_such_process));
}

TEST(OpenedProcess, TerminateEndsTheProcessButNotWhatItStarted) {
  test::TempDir dir;
  auto started =
      start_in_job(shell("sleep 1000 & echo $! > child.tmp && mv child.tmp child; exec sleep 1000", dir.path()));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t grandchild = test::read_pid_file(dir / "child");
  const uint32_t tool = started->process.pid();

  // A second handle, made from the bare id and independent of the one the job holds.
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
  // 0 and 0x80000000 are refused as well. To kill, 0 means the caller's own process group, and the
  // other turns negative as a pid_t, and negative ids address groups, so neither may pass for a
  // process.
  for (uint32_t missing : {pid, 0u, 0x80000000u}) {
    SCOPED_TRACE(missing);
    EXPECT_EQ(chain_of(OpenedProcess::open(missing)), "No such process (os error 3)");
  }
}

TEST(ProcessQueries, OtherProcesses) {
  EXPECT_TRUE(process_is_running(static_cast<uint32_t>(::getpid())));
  EXPECT_FALSE(process_is_running(0));
  // The largest positive pid_t, far above the highest id Linux gives out.
  EXPECT_FALSE(process_is_running(0x7fffffff));
  EXPECT_EQ(*process_image_path(static_cast<uint32_t>(::getpid())), fs::canonical("/proc/self/exe").string());
  EXPECT_TRUE(image_paths_equal("/a/b", "/a/b"));
  EXPECT_FALSE(image_paths_equal("/a/B", "/a/b"));  // file names are case-sensitive here
}

}  // namespace
}  // namespace tovik::platform

namespace tovik::platform {
namespace {

// The scripted test tool as the program of a job; it ends when the job
// does.
ProcessLaunch test_tool(const json::Json& script, bool own_cgroup = true) {
  // The tool takes no arguments: its steps, a JSON array of objects that each name an action in
  // "do", travel in one environment variable and run in order.
  return ProcessLaunch{.program = TOVIK_TEST_TOOL_BINARY,
                       .arguments = {},
                       .working_directory = "/",
                       .environment = {{"TOVIK_TEST_TOOL_SCRIPT", json::canonical(script)}},
                       .own_cgroup = own_cgroup};
}

// The v2 line of /proc/<pid>/cgroup: "0::/path".
std::string cgroup_of(pid_t pid) {
  std::istringstream lines(test::read_proc_file("/proc/" + std::to_string(pid) + "/cgroup"));
  for (std::string line; std::getline(lines, line);) {
    // Drops the three characters "0::", so "0::/a/b" gives "/a/b". Without such a line the result
    // is empty.
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "";
}

TEST(Job, ClosingEndsAToolThatLeftItsGroup) {
  // With a cgroup of its own where the system gives one, and with the
  // process group alone.
  for (bool own_cgroup : {true, false}) {
    SCOPED_TRACE(own_cgroup);
    test::TempDir dir;
    const fs::path moved = dir / "moved";
    // The order matters: the marker is written after the tool has left its group, so once the file
    // exists the group can be checked.
    auto started = start_in_job(test_tool(
        json::Json::array({{{"do", "leave_group"}}, {{"do", "mark"}, {"path", moved.string()}}, {{"do", "sleep"}}}),
        own_cgroup));
    ASSERT_TRUE(started) << started.error().one_line();
    const pid_t tool = static_cast<pid_t>(started->process.pid());
    ASSERT_TRUE(test::eventually([&] { return fs::exists(moved); }));
    ASSERT_NE(::getpgid(tool), tool);  // its group is no longer the job's

    const auto start = std::chrono::steady_clock::now();
    started->job.close();
    // Bounds the close itself, so that a job which has lost the tool from its group does not hang
    // on it.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    EXPECT_TRUE(started->process.has_exited());
    EXPECT_TRUE(test::process_gone(tool));
  }
}

TEST(Job, ItsOwnCgroupEndsEvenAProcessInASessionOfItsOwn) {
  test::TempDir dir;
  const fs::path pid_file = dir / "escapee";
  auto started = start_in_job(test_tool(
      json::Json::array({{{"do", "spawn"}, {"pid_file", pid_file.string()}, {"setsid", true}}, {{"do", "sleep"}}})));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t escapee = test::read_pid_file(pid_file);
  // The guarantee tested here is the cgroup's. Where there is none, the spawned process is ended
  // by hand before the skip, so it does not depend on the job.
  if (!started->job.has_own_cgroup()) {
    ::kill(escapee, SIGKILL);
    GTEST_SKIP() << "this system gives this process no cgroup to create";
  }
  EXPECT_NE(::getsid(escapee), ::getsid(static_cast<pid_t>(started->process.pid())));
  // Read before the job closes, since /proc/<pid> vanishes with the process.
  const std::string cgroup = cgroup_of(escapee);
  EXPECT_NE(cgroup, cgroup_of(::getpid()));
  EXPECT_EQ(cgroup, cgroup_of(static_cast<pid_t>(started->process.pid())));

  started->job.close();
  EXPECT_TRUE(test::eventually([&] { return test::process_gone(escapee); }));
  // The emptied cgroup is removed with the job.
  std::istringstream mounts(test::read_proc_file("/proc/self/mounts"));
  // Each line is "device mount-point type options". For "cgroup2 /sys/fs/cgroup cgroup2 rw" and a
  // cgroup "/a", the path looked for is "/sys/fs/cgroup/a". The getline takes the remaining
  // fields, so the next round begins on a new line.
  for (std::string device, mount_point, type, rest;
       mounts >> device >> mount_point >> type && std::getline(mounts, rest);) {
    if (type == "cgroup2") {
      EXPECT_FALSE(fs::exists(mount_point + cgroup)) << mount_point + cgroup;
    }
  }
}

// The parent of a running process, from /proc/<pid>/stat.
pid_t parent_of(pid_t pid) {
  const std::string text = test::read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The program name stands in parentheses and may itself hold spaces or a ")", so parsing starts
  // after the last one. "42 (a) b) S 7 ..." leaves "S 7 ...": state S, parent 7. The process must
  // still exist, since empty text would make substr throw.
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  char state = 0;
  pid_t parent = 0;
  fields >> state >> parent;
  return parent;
}

TEST(Job, ItsGuardOutlivesEverySignalItCanRefuse) {
  // What the tool does to its group, or to every process it may signal,
  // never ends the guard: it sits in a group of its own and blocks every
  // signal but the two no process can.
  test::TempDir dir;
  const fs::path pid_file = dir / "worker";
  // The tool ignores TERM before it sends TERM to its own group, so it lives on to write "tidied".
  // The worker has a session of its own and therefore another group, which that signal does not
  // reach.
  auto started =
      start_in_job(test_tool(json::Json::array({{{"do", "ignore"}, {"signal", "TERM"}},
                                                {{"do", "spawn"}, {"pid_file", pid_file.string()}, {"setsid", true}},
                                                {{"do", "kill_group"}, {"signal", "TERM"}},
                                                {{"do", "mark"}, {"path", (dir / "tidied").string()}},
                                                {{"do", "sleep"}}}),
                             false));
  ASSERT_TRUE(started) << started.error().one_line();
  const pid_t tool = static_cast<pid_t>(started->process.pid());
  const pid_t worker = test::read_pid_file(pid_file);
  ASSERT_TRUE(test::eventually([&] { return fs::exists(dir / "tidied"); }));
  const pid_t guard = parent_of(tool);
  // Were the tool started directly, its parent would be this test, and the loop below would send
  // the signals to ourselves.
  ASSERT_NE(guard, ::getpid());  // the guard is the tool's parent
  EXPECT_NE(::getpgid(guard), ::getpgid(tool));
  for (int sig = 1; sig <= SIGRTMAX; ++sig) {
    // Numbers from 32 up to SIGRTMIN are left out because the C library keeps them for its
    // threads. KILL and STOP cannot be blocked, so they prove nothing here.
    if (sig != SIGKILL && sig != SIGSTOP && (sig < 32 || sig >= SIGRTMIN)) ::kill(guard, sig);
  }
  EXPECT_TRUE(process_is_running(static_cast<uint32_t>(guard)));
  // Neither ended nor stopped: back to waiting once it has looked.
  EXPECT_TRUE(test::eventually([&] {
    // The state follows the parenthesized name: S is a sleeping process, while a stopped one shows
    // T and a zombie Z.
    return test::read_proc_file("/proc/" + std::to_string(guard) + "/stat").find(") S ") != std::string::npos;
  }));

  started->job.close();
  // No waiting in these three checks: when close returns, the tool, the worker in its own session
  // and the guard must already be gone.
  EXPECT_TRUE(test::process_gone(tool));
  EXPECT_TRUE(test::process_gone(worker));
  EXPECT_TRUE(test::process_gone(guard));
  // Reached with a live worker only if a check above failed; it keeps a failing test from leaving
  // a process behind.
  if (!test::process_gone(worker)) ::kill(worker, SIGKILL);
}

TEST(Job, WithoutACgroupNothingTheToolStartsEscapesIt) {
  // A process in a session of its own, a daemon whose parent ended, and
  // both at once: each comes to the guard, and ends with the job.
  struct Case {
    std::string name;
    bool setsid;
    bool detach;
  };
  const Case cases[] = {
      {"own session", true, false}, {"daemon", false, true}, {"daemon in its own session", true, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    auto started = start_in_job(test_tool(
        json::Json::array(
            {{{"do", "spawn"}, {"pid_file", (dir / "escapee").string()}, {"setsid", c.setsid}, {"detach", c.detach}},
             {{"do", "sleep"}}}),
        false));
    ASSERT_TRUE(started) << started.error().one_line();
    const pid_t escapee = test::read_pid_file(dir / "escapee");
    // A detached process has lost its parent and gets a new one. That must be the tool's own
    // parent, the guard, and not init, or the job would lose sight of it. Without detaching, the
    // parent is still the tool.
    EXPECT_EQ(parent_of(escapee), c.detach ? parent_of(static_cast<pid_t>(started->process.pid()))
                                           : static_cast<pid_t>(started->process.pid()));
    started->job.close();
    EXPECT_TRUE(test::process_gone(escapee));
    if (!test::process_gone(escapee)) ::kill(escapee, SIGKILL);
  }
}

TEST(Job, TheDeathOfItsOwnerEndsEverythingInIt) {
  // The owner, in a child of its own that the test kills, starts a tool
  // with a daemon in a session of its own, without a cgroup.
  test::TempDir dir;
  const pid_t owner = ::fork();
  ASSERT_GE(owner, 0);
  if (owner == 0) {
    auto started = start_in_job(
        test_tool(json::Json::array(
                      {{{"do", "spawn"}, {"pid_file", (dir / "daemon").string()}, {"setsid", true}, {"detach", true}},
                       {{"do", "spawn"}, {"pid_file", (dir / "worker").string()}},
                       {{"do", "sleep"}}}),
                  false));
    // In the forked child only _exit is right: returning would go on with the rest of the test run
    // in a second process.
    if (!started) ::_exit(2);
    test::write_file(dir / "tool.tmp", std::to_string(started->process.pid()));
    // The rename makes the id appear in one step, so the reader cannot see a partly written
    // number.
    fs::rename(dir / "tool.tmp", dir / "tool");
    // Stays in this block so that the started job remains open; leaving it would destroy the job
    // and end the tool in the ordinary way.
    for (;;) ::pause();
  }
  const pid_t tool = test::read_pid_file(dir / "tool");
  const pid_t daemon = test::read_pid_file(dir / "daemon");
  const pid_t worker = test::read_pid_file(dir / "worker");
  // SIGKILL cannot be caught, so the owner gets no chance to close its job or run a destructor.
  // What ends the three processes has to work without its help.
  ASSERT_EQ(::kill(owner, SIGKILL), 0);
  int status = 0;
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  for (pid_t pid : {tool, daemon, worker}) {
    // Nobody called close here and so nothing has waited for the end; the checks have to poll.
    EXPECT_TRUE(test::eventually([&] { return test::process_gone(pid); })) << pid;
    if (!test::process_gone(pid)) ::kill(pid, SIGKILL);
  }
}

TEST(StartInJob, RunsTheOpenedFileWhateverItsNameLeadsToByThen) {
  test::TempDir dir;
  const fs::path program = dir / "tool";
  fs::copy_file(TOVIK_TEST_TOOL_BINARY, program);
  auto opened = OpenedFile::open(program);
  ASSERT_TRUE(opened) << opened.error().one_line();
  // Another program swapped in under the name after the file was opened.
  fs::copy_file("/bin/true", dir / "swapped");
  // The rename replaces the name only. The first file has no name left but lives on through the
  // open descriptor.
  fs::rename(dir / "swapped", program);

  ProcessLaunch launch =
      test_tool(json::Json::array({{{"do", "mark"}, {"path", (dir / "ran").string()}}, {{"do", "sleep"}}}));
  launch.program = program;
  // A pointer to the opened file, which must therefore outlive the start. The name in program now
  // leads to a copy of /bin/true, so the two disagree on purpose.
  launch.executable = &*opened;
  auto started = start_in_job(launch);
  ASSERT_TRUE(started) << started.error().one_line();
  // Only the test tool writes this marker; /bin/true would exit without it.
  EXPECT_TRUE(test::eventually([&] { return fs::exists(dir / "ran"); }));
  // Linux adds " (deleted)" to the image path of a process whose file has lost its name, so this
  // too shows that the first file is the one running.
  EXPECT_EQ(*process_image_path(started->process.pid()), program.string() + " (deleted)");
  started->job.close();

  // A file that runs at once and exits is still known as the program
  // started, from a descriptor as from a path.
  auto shell_file = OpenedFile::open("/bin/sh", Links::kFollow);
  ASSERT_TRUE(shell_file);
  ProcessLaunch exits = shell("exit 0");
  // The launch holds a descriptor as well as a name, and the shell may exit before anyone asks for
  // its image, so the answer cannot depend on catching it alive.
  exits.executable = &*shell_file;
  auto ended = start_in_job(exits);
  ASSERT_TRUE(ended) << ended.error().one_line();
  ASSERT_TRUE(test::eventually([&] { return ended->process.has_exited(); }));
  EXPECT_EQ(*ended->process.image_path(), std::optional<std::string>(fs::canonical("/bin/sh").string()));
  ended->job.close();
}

TEST(Job, WithoutItsOwnCgroupTheToolStaysInOurs) {
  auto started = start_in_job(test_tool(json::Json::array({{{"do", "sleep"}}}), false));
  ASSERT_TRUE(started) << started.error().one_line();
  EXPECT_FALSE(started->job.has_own_cgroup());
  // Compared with the test's own cgroup: the tool inherits it when the job makes none.
  EXPECT_EQ(cgroup_of(static_cast<pid_t>(started->process.pid())), cgroup_of(::getpid()));
  started->job.close();
}

TEST(ChildProcess, ItsProgramIsKnownAfterItExitedUnlessItExecutedAnother) {
  // The system reports the resolved file, and /bin/sh is often a link, so the expected path has to
  // be resolved too.
  const fs::path shell_program = fs::canonical("/bin/sh");
  struct Case {
    std::string name;
    std::string then;  // what the shell does once told to go on
    std::optional<std::string> image;
  };
  const Case cases[] = {
      {"exits", "exit 0", shell_program.string()},
      {"executes another program, which exits", "exec /bin/true", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    // The shell loops until "go" appears in its folder. This holds it alive for the first query
    // and lets the test choose when it exits or executes the other program.
    auto started = start_in_job(shell("while [ ! -e go ]; do sleep 0.01; done; " + c.then, dir.path()));
    ASSERT_TRUE(started) << started.error().one_line();
    // Running: the system's answer.
    EXPECT_EQ(*started->process.image_path(), std::optional<std::string>(shell_program.string()));

    test::write_file(dir / "go", "");
    ASSERT_TRUE(test::eventually([&] { return started->process.has_exited(); }));
    auto image = started->process.image_path();
    ASSERT_TRUE(image) << image.error().one_line();
    // After the exit the path is given only if the process still was the program it was started
    // as. Once it has executed /bin/true the answer is a success without a value, not the outdated
    // shell path.
    EXPECT_EQ(*image, c.image);

    // Collected: its id names nothing any more.
    started->job.close();
    EXPECT_TRUE(started->process.image_path().error().has_code(std::errc::no_such_process));
  }
}

TEST(Environment, OverridesReplaceInheritedVariables) {
  test::ScopedEnv kept("TOVIK_TEST_KEPT", "k");
  test::ScopedEnv replaced("TOVIK_TEST_REPLACED", "old");
  const std::vector<std::string> env = environment_with({{"TOVIK_TEST_REPLACED", "new"}, {"TOVIK_TEST_ADDED", "a=b"}});
  auto count = [&](const std::string& prefix) {
    // Counts by prefix, so "NAME=" finds the variable with whatever value. One match there and one
    // for "NAME=new" together mean that the old entry was replaced and not left beside the new
    // one.
    return std::count_if(env.begin(), env.end(), [&](const std::string& var) { return var.starts_with(prefix); });
  };
  EXPECT_EQ(count("TOVIK_TEST_KEPT=k"), 1);
  EXPECT_EQ(count("TOVIK_TEST_REPLACED="), 1);
  EXPECT_EQ(count("TOVIK_TEST_REPLACED=new"), 1);
  // The value holds a "=" of its own, and has to come through whole.
  EXPECT_EQ(count("TOVIK_TEST_ADDED=a=b"), 1);
}

}  // namespace
}  // namespace tovik::platform
