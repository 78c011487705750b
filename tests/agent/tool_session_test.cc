// The pure pieces of launch and session: path forms, names, digests and
// the running-status items.
#include <gtest/gtest.h>

#include <unistd.h>

#include <set>

#include "agent/running_tools.h"
#include "agent/tool_launch.h"
#include "agent/tool_session.h"
#include "platform/process.h"
#include "tests/support/wait.h"

namespace tovik::agent {
namespace {

using namespace std::chrono_literals;

// Paths are brought to one form so that two spellings of the same program compare equal. The
// function works on text alone, and the files named here needn't exist.
TEST(NormalizeImagePath, WindowsFormsMeetTheirPlainForms) {
  struct Case {
    std::string in, out;
  };
  // The long UNC prefix has to be recognised before the short one. Otherwise
  // \\?\UNC\server\share\a.exe would lose four characters and become UNC\server\share\a.exe
  // instead of \\server\share\a.exe. A byte that isn't valid UTF-8 turns into the replacement
  // character, three bytes long.
  const Case cases[] = {
      {R"(\\?\C:\Tools\a.exe)", R"(C:\Tools\a.exe)"},
      {R"(\\?\UNC\server\share\a.exe)", R"(\\server\share\a.exe)"},
      {"C:/Tools/a.exe", R"(C:\Tools\a.exe)"},
      {"/opt/tools/a", R"(\opt\tools\a)"},
      {R"(\\?\UNC\)", R"(\\)"},
      {R"(\\?\)", ""},
      {"", ""},
      {"a\xff", "a\xEF\xBF\xBD"},  // not text: replaced
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(normalize_image_path(cases[i].in), cases[i].out);
  }
}

TEST(LaunchChecks, CriticalPathsIdsAndDigests) {
  // Two dots are refused only as a whole path element, so names such as "a..b" and "..a" pass, and
  // so does an element of three dots.
  for (const char* safe : {"a.dll", "bin\\a.dll", "bin/a.dll", "a..b", "..a", "x/.../y"}) {
    EXPECT_FALSE(unsafe_critical_path(safe)) << safe;
  }
  for (const char* unsafe :
       {"", "..", "../a", "a/../b", "a\\..\\b", "a/..", "/etc/passwd", "\\a", "C:\\a", "c:a", "Z:"}) {
    EXPECT_TRUE(unsafe_critical_path(unsafe)) << unsafe;
  }
  for (const char* id : {"abc", "tovik-dotnet8-wpf-x64", "a_b", "123"}) EXPECT_TRUE(valid_component_id(id)) << id;
  // The literal is split because a hex escape takes every hex digit that follows: without the
  // break, "ab" would be read as part of \xa9.
  for (const char* id : {"", "ab", "Abc", "ab.c", "ab c", "ab/c",
                         "\xc3\xa9"
                         "ab"})
    EXPECT_FALSE(valid_component_id(id)) << id;
  for (const char* id : {"4f1c2a9e-0000-4000-8000-000000000001", "A1", "-"}) EXPECT_TRUE(valid_launch_id(id)) << id;
  // Dots and both separators are refused since the id becomes part of a pipe's file name. 65
  // characters are too many.
  for (const std::string& id : {std::string(""), std::string("a/b"), std::string(".."), std::string("a.b"),
                                std::string("a\\b"), std::string(65, 'a')}) {
    EXPECT_FALSE(valid_launch_id(id)) << id;
  }
  // Case is ignored, length is not. Two empty strings match, so a match alone doesn't show that a
  // digest was given.
  EXPECT_TRUE(digests_match("abcdef", "ABCDEF"));
  EXPECT_TRUE(digests_match("", ""));
  EXPECT_FALSE(digests_match("abc", "abcd"));
  EXPECT_FALSE(digests_match("abc", "abd"));
}

TEST(RunningTools, StatusItemsAndHealth) {
  const auto now = std::chrono::steady_clock::now();
  RunningTools tools;
  tools["fresh"] =
      RunningTool{.pid = 1, .development = true, .activation_pipe = std::nullopt, .last_heartbeat = std::nullopt};
  // Health ends at exactly 75 seconds: a heartbeat 74.9 seconds old still counts, one of 75
  // doesn't. The test can be this exact because it passes in the same fixed now.
  tools["just"] = RunningTool{.pid = 2, .development = false, .activation_pipe = "p", .last_heartbeat = now - 74900ms};
  tools["lapsed"] = RunningTool{.pid = 3, .development = false, .activation_pipe = "p", .last_heartbeat = now - 75s};
  json::Json items = running_status_items(tools, now);
  // Sorted by module, so the checks don't depend on the order of the items.
  std::map<std::string, json::Json> by_module;
  for (const auto& item : items) by_module[item["module_id"]] = item;
  ASSERT_EQ(by_module.size(), 3u);
  EXPECT_EQ(by_module["fresh"], json::Json({{"activation_ready", false},
                                            {"development", true},
                                            {"healthy", false},
                                            {"module_id", "fresh"},
                                            {"pid", 1}}));
  EXPECT_EQ(by_module["just"]["healthy"], true);
  EXPECT_EQ(by_module["just"]["activation_ready"], true);
  EXPECT_EQ(by_module["lapsed"]["healthy"], false);
  EXPECT_EQ(running_status_items({}, now), json::Json::array());

  // Removal only by the launch that owns the entry.
  EXPECT_FALSE(remove_running_tool(tools, "just", 9));
  // The wrong pid 9 above left the entry in place, so this call still finds it. The repeat returns
  // false because the entry is then gone.
  EXPECT_TRUE(remove_running_tool(tools, "just", 2));
  EXPECT_FALSE(remove_running_tool(tools, "just", 2));
}

TEST(RunningTools, PruneDropsTheToolsWhoseProcessHasEnded) {
  // Without collect the process has exited but still holds its pid as a zombie; closing the job
  // collects it. The returned object keeps the job, so the zombie lasts while the test needs it.
  auto exited = [](bool collect) {
    auto started = platform::start_in_job(platform::ProcessLaunch{
        .program = "/bin/sh", .arguments = {"-c", "exit 0"}, .working_directory = "/", .environment = {}});
    EXPECT_TRUE(started) << started.error().one_line();
    EXPECT_TRUE(test::eventually([&] { return started->process.has_exited(); }));
    if (collect) started->job.close();
    return std::move(*started);
  };
  platform::StartedInJob zombie = exited(false);  // exited, not yet collected
  platform::StartedInJob gone = exited(true);
  auto running = platform::start_in_job(platform::ProcessLaunch{
      .program = "/bin/sh", .arguments = {"-c", "sleep 1000"}, .working_directory = "/", .environment = {}});
  ASSERT_TRUE(running);

  RunningTools tools;
  // "self" is a live process that no job here started, and it must stay. Pid 0 has to be dropped
  // explicitly: to kill() it means the caller's own group, so a simple probe would find it alive.
  const std::pair<std::string, uint32_t> entries[] = {{"running", running->process.pid()},
                                                      {"self", static_cast<uint32_t>(::getpid())},
                                                      {"zombie", zombie.process.pid()},
                                                      {"gone", gone.process.pid()},
                                                      {"no process", 0}};
  for (const auto& [module_id, pid] : entries) tools[module_id].pid = pid;
  prune_exited_tools(tools);
  std::set<std::string> kept;
  for (const auto& [module_id, tool] : tools) kept.insert(module_id);
  EXPECT_EQ(kept, (std::set<std::string>{"running", "self"}));

  RunningTools none;
  prune_exited_tools(none);
  EXPECT_TRUE(none.empty());
  // The shell would sleep for 1000 seconds, so the job is closed to end it with the test.
  running->job.close();
}

}  // namespace
}  // namespace tovik::agent
