// Launching the test tool through the real agent: what the tool is given,
// the launch's refusals, its session, its health and its job.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "base/digest.h"
#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "tests/support/agent_tools.h"
#include "tests/support/numbered.h"
#include "tests/support/temp_dir.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Takes its argument by value and changes that copy, so the caller's digest stays as it was.
// Letters outside a to z pass through: "3af" becomes "3AF". The tests use it to show that digests
// match whatever their case.
std::string upper(std::string text) {
  for (char& c : text) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return text;
}

// Adds nothing to the shared fixture; it only names the suite. Files and scripts are written
// before the launch that needs them, because a tool starts on its script at once. Tests that leave
// the agent alive end with shutdown(), while others wait for the agent's own exit.
class ToolLaunch : public AgentToolTest {};

// The script goes in through the agent's environment here, since this launch has no data directory
// to carry one. That the dump appears at all therefore already depends on the agent passing its
// environment on.
TEST_F(ToolLaunch, GivesTheToolItsCommandLineFolderAndEnvironment) {
  const fs::path dump = world_.root() / "dump.json";
  const Json script = Json::array({{{"do", "dump"}, {"path", dump.string()}}, hello("plain"), {{"do", "sleep"}}});
  start_agent({{"TOVIK_TEST_TOOL_SCRIPT", json::canonical(script)}});
  Json request_body = launch("plain", "4f1c2a9e-0000-4000-8000-000000000001", "");
  // Removes the key itself, so the agent sees a request without the field and not one with an
  // empty string. The check below that TOVIK_DATA_DIRECTORY is absent belongs to this.
  request_body.erase("data_directory");
  const pid_t pid = pid_of(request(request_body));
  ASSERT_TRUE(eventually([&] { return fs::exists(dump); }));
  Json seen = *json::parse(read_file(dump));

  // The whole array is compared, so an extra argument would fail too. The launch id given here
  // must be the one that ends the pipe name below: the tool is told of its launch in both places.
  EXPECT_EQ(seen["argv"], Json::array({tool_.string(), "--tovik-launch-id", "4f1c2a9e-0000-4000-8000-000000000001"}));
  EXPECT_EQ(seen["cwd"], tool_.parent_path().string());
  const Json& env = seen["env"];
  EXPECT_EQ(env["TOVIK_AGENT_PIPE"],
            (world_.runtime() / "tovik-pellacor" / "TovikPellacor.Tool.4f1c2a9e-0000-4000-8000-000000000001").string());
  EXPECT_EQ(env["TOVIK_COMPONENTS_JSON"], "{}");
  EXPECT_EQ(env["TOVIK_DEVELOPMENT"], "0");
  // These must be missing, not empty: the request names no data directory and no component, so
  // there is nothing to put in them.
  for (const char* absent :
       {"TOVIK_DATA_DIRECTORY", "TOVIK_TOOL_ICON_PATH", "DOTNET_ROOT", "DOTNET_ROOT_X64", "DOTNET_MULTILEVEL_LOOKUP"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
  // The agent's own environment reaches the tool.
  EXPECT_EQ(env["LOCALAPPDATA"], world_.local_app_data().string());
  // Standard input, output and error only: no pipe, socket or lock of the agent.
  EXPECT_EQ(seen["fds"], Json::array({0, 1, 2}));

  // The launch reply comes before the tool has said hello, so health has to be polled. The pid is
  // compared after that, when the entry belongs to a connected session.
  EXPECT_TRUE(eventually([&] { return status_item("plain").value("healthy", false); }));
  EXPECT_EQ(status_item("plain")["pid"], pid);
  shutdown();
  EXPECT_TRUE(eventually([&] { return process_gone(pid); }));
}

// The components are listed with the .NET one first and with one path ending in "/.", so the
// expected JSON shows two things at once: entries are ordered by id, and paths are resolved before
// the tool sees them.
TEST_F(ToolLaunch, ComponentsDevelopmentDataAndIcon) {
  // Two components with critical files; digests given in upper case match.
  const fs::path dotnet = world_.root() / "components" / "dotnet";
  const fs::path media = world_.root() / "components" / "media";
  fs::create_directories(dotnet / "host");
  fs::create_directories(media);
  write_file(dotnet / "host" / "fxr.so", "fxr");
  write_file(media / "codec.bin", "codec");
  const fs::path dump = world_.root() / "dump.json";
  const fs::path data = tool_folder("data", Json::array({{{"do", "dump"}, {"path", dump.string()}}}));
  start_agent();

  Json body = launch("dev", "l-2", data);
  // The tool's own digest goes in upper case, as does the one of fxr.so below, while codec.bin
  // keeps lower case, so both forms pass in one launch.
  body["executable_sha256"] = upper(tool_sha_);
  body["development"] = true;
  body["icon_path"] = "/icons/dev.png";
  // The key "host\\fxr.so" uses a backslash, yet the file lies at host/fxr.so. The launch succeeds
  // only if the separator is translated before the file is hashed.
  body["components"] = Json::array({{{"component_id", "tovik-dotnet8-wpf-x64"},
                                     {"version", "8.0.1"},
                                     {"path", dotnet.string()},
                                     {"files", {{"host\\fxr.so", upper(sha256_hex("fxr"))}}}},
                                    {{"component_id", "media_kit"},
                                     {"version", "2"},
                                     {"path", (media / ".").string()},
                                     {"files", {{"codec.bin", sha256_hex("codec")}}}}});
  pid_of(request(body));
  ASSERT_TRUE(eventually([&] { return fs::exists(dump); }));
  const Json env = json::parse(read_file(dump))->at("env");
  // Compared as text, so key order and spacing count. media_kit comes before tovik-dotnet8-wpf-x64
  // although it was sent second, and its path has lost the trailing "/.". The critical files are
  // not passed on, only path and version.
  EXPECT_EQ(env["TOVIK_COMPONENTS_JSON"], "{\"media_kit\":{\"path\":\"" + media.string() +
                                              "\",\"version\":\"2\"},\"tovik-dotnet8-wpf-x64\":{\"path\":\"" +
                                              dotnet.string() + "\",\"version\":\"8.0.1\"}}");
  EXPECT_EQ(env["DOTNET_ROOT"], dotnet.string());
  EXPECT_EQ(env["DOTNET_ROOT_X64"], dotnet.string());
  // The value 0 tells the .NET host not to look in other install locations, so the tool runs on
  // the component's runtime and not on one the machine happens to have.
  EXPECT_EQ(env["DOTNET_MULTILEVEL_LOOKUP"], "0");
  EXPECT_EQ(env["TOVIK_DEVELOPMENT"], "1");
  EXPECT_EQ(env["TOVIK_DATA_DIRECTORY"], data.string());
  EXPECT_EQ(env["TOVIK_TOOL_ICON_PATH"], "/icons/dev.png");
  // The tool exits without ever connecting: its session ends, so does the entry.
  EXPECT_TRUE(eventually([&] { return !agent_->standard_error().empty(); }));
  // Asked once, without polling: by the time the failure line is out, the entry has to be gone
  // from the status.
  EXPECT_TRUE(status_item("dev").is_null());
  EXPECT_EQ(agent_->standard_error(), "tool session failed: tool exited before connecting to its pipe\n");
  shutdown();
}

// The counterpart of the test above: a component is present and reaches TOVIK_COMPONENTS_JSON, but
// its id is not the .NET one, so the three variables must stay unset.
TEST_F(ToolLaunch, OnlyTheDotnetComponentSetsTheDotnetVariables) {
  const fs::path media = world_.root() / "media";
  fs::create_directories(media);
  write_file(media / "codec.bin", "codec");
  const fs::path dump = world_.root() / "dump.json";
  const fs::path data = tool_folder("data", Json::array({{{"do", "dump"}, {"path", dump.string()}}}));
  start_agent();
  Json body = launch("media-user", "l-m", data);
  body["components"] = Json::array({{{"component_id", "media_kit"},
                                     {"version", "2"},
                                     {"path", media.string()},
                                     {"files", {{"codec.bin", sha256_hex("codec")}}}}});
  pid_of(request(body));
  ASSERT_TRUE(eventually([&] { return fs::exists(dump); }));
  const Json env = json::parse(read_file(dump))->at("env");
  EXPECT_EQ(env["TOVIK_COMPONENTS_JSON"], "{\"media_kit\":{\"path\":\"" + media.string() + "\",\"version\":\"2\"}}");
  for (const char* absent : {"DOTNET_ROOT", "DOTNET_ROOT_X64", "DOTNET_MULTILEVEL_LOOKUP"}) {
    EXPECT_FALSE(env.contains(absent)) << absent;
  }
  shutdown();
}

// Each case starts from a request that would be accepted and spoils one thing, so the error names
// the check that caught it. All cases share one agent, and its status and error output are read
// after the last, where anything left by an earlier refusal would show.
TEST_F(ToolLaunch, RefusalsLeaveNothingBehind) {
  const fs::path comp = world_.root() / "comp";
  fs::create_directories(comp / "sub");
  write_file(comp / "a.bin", "a");
  // Opening a FIFO to read normally blocks until a writer comes, and none comes here. An agent
  // that simply opened this critical file would hang instead of answering, so the case tests both
  // the refusal and that it arrives.
  ASSERT_EQ(::mkfifo((comp / "fifo").c_str(), 0600), 0);
  const std::string a_sha = sha256_hex("a");
  const fs::path not_a_folder = world_.root() / "file.txt";
  write_file(not_a_folder, "x");
  // Executables that are no program to start, or no file to hash.
  const fs::path not_executable = world_.root() / "not-executable";
  // The copy has the same bytes as the tool, so its digest matches and the launch gets as far as
  // starting the program. Only there does the missing execute permission, set by the next line,
  // refuse it.
  fs::copy_file(tool_, not_executable);
  fs::permissions(not_executable, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
  const fs::path fifo = world_.root() / "fifo-tool";
  // Mode 0700 gives the FIFO its execute bits, so it can't be refused for lack of permission. The
  // expected error comes from hashing, which wants a regular file.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0700), 0);
  const fs::path folder = world_.root() / "folder-tool";
  fs::create_directories(folder);
  start_agent();

  // Builds one component entry; files maps a path relative to the folder to its expected digest.
  // The version is fixed because no case depends on it.
  auto component = [&](std::string id, fs::path path, Json files) {
    return Json{{"component_id", id}, {"version", "1"}, {"path", path.string()}, {"files", files}};
  };
  // change edits a fresh request in place, and error is the exact text of the reply, not a part of
  // it.
  struct Case {
    std::string name;
    std::function<void(Json&)> change;
    std::string error;
  };
  // The order of the checks shows in the errors. The pipe name case uses an id of 64 letters,
  // which passes the id check and then fails because the full socket path is too long; a longer id
  // would be refused earlier as invalid. The lambdas hold references to the locals above, so they
  // must run inside this test.
  const Case cases[] = {
      {"missing executable", [&](Json& b) { b["executable"] = (world_.root() / "nope").string(); },
       "resolve " + (world_.root() / "nope").string()},
      {"digest", [&](Json& b) { b["executable_sha256"] = std::string(64, '0'); },
       "installed executable hash does not match release manifest"},
      {"short id",
       [&](Json& b) {
         // Two characters are one too few: the other cases use "abc" with the same folder and
         // files and get past the id check.
         b["components"] = {component("ab", comp, {{"a.bin", a_sha}})};
       },
       "invalid component id"},
      {"upper-case id",
       [&](Json& b) {
         b["components"] = {component("Abc", comp, {{"a.bin", a_sha}})};
       },
       "invalid component id"},
      {"duplicate id",
       [&](Json& b) {
         // Both entries are valid alone and identical, so only the repeated id can be the reason.
         b["components"] = {component("abc", comp, {{"a.bin", a_sha}}), component("abc", comp, {{"a.bin", a_sha}})};
       },
       "duplicate component id"},
      {"missing folder",
       [&](Json& b) {
         b["components"] = {component("abc", world_.root() / "none", {{"a.bin", a_sha}})};
       },
       "resolve component abc"},
      {"folder is a file",
       [&](Json& b) {
         // The path exists, so it resolves, unlike the case before. It fails one step later, since
         // a plain file can't hold critical files, and gives the same error as a component that
         // lists none.
         b["components"] = {component("abc", not_a_folder, {{"a.bin", a_sha}})};
       },
       "component is missing critical files: abc"},
      {"no files", [&](Json& b) { b["components"] = {component("abc", comp, Json::object())}; },
       "component is missing critical files: abc"},
      {"dot-dot",
       [&](Json& b) {
         // sub exists, so the system could follow this path: sub/.. is comp, and the next .. leads
         // to the folder above it. It is refused for its form, with an error that differs from a
         // failed verification.
         b["components"] = {component("abc", comp, {{"sub/../../a.bin", a_sha}})};
       },
       "component contains unsafe critical path"},
      {"absolute",
       [&](Json& b) {
         // The file lies inside the component and its digest is right. It is still refused, since
         // a critical path must be relative whatever it points to.
         b["components"] = {component("abc", comp, {{(comp / "a.bin").string(), a_sha}})};
       },
       "component contains unsafe critical path"},
      {"drive",
       [&](Json& b) {
         b["components"] = {component("abc", comp, {{"C:a.bin", a_sha}})};
       },
       "component contains unsafe critical path"},
      {"critical folder",
       [&](Json& b) {
         b["components"] = {component("abc", comp, {{"sub", a_sha}})};
       },
       "component critical file verification failed: sub"},
      {"missing file",
       [&](Json& b) {
         b["components"] = {component("abc", comp, {{"b.bin", a_sha}})};
       },
       "component critical file verification failed: b.bin"},
      {"file digest",
       [&](Json& b) {
         // The file holds "a" and the digest is that of "b", so the file is found and read, and
         // only the comparison fails.
         b["components"] = {component("abc", comp, {{"a.bin", sha256_hex("b")}})};
       },
       "component critical file verification failed: a.bin"},
      {"critical FIFO",
       [&](Json& b) {
         b["components"] = {component("abc", comp, {{"fifo", a_sha}})};
       },
       "component critical file verification failed: fifo"},
      {"launch id with a separator", [&](Json& b) { b["launch_id"] = "../../escape"; }, "invalid launch id"},
      {"empty launch id", [&](Json& b) { b["launch_id"] = ""; }, "invalid launch id"},
      // hashing, the pipe and the start fail with the system's reason
      {"executable is a FIFO", [&](Json& b) { b["executable"] = fifo.string(); }, "not a regular file"},
      {"executable is a folder", [&](Json& b) { b["executable"] = folder.string(); }, "Is a directory (os error 21)"},
      {"pipe name too long for a socket", [&](Json& b) { b["launch_id"] = std::string(64, 'a'); },
       "socket path too long: " +
           (world_.runtime() / "tovik-pellacor" / ("TovikPellacor.Tool." + std::string(64, 'a'))).string()},
      {"not executable", [&](Json& b) { b["executable"] = not_executable.string(); },
       "Permission denied (os error 13)"},
  };
  // Every case uses the same module and, unless it changes it, the same launch id. That works only
  // because a refused launch doesn't keep either of them occupied.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Json body = launch("refused", "l-refused", "");
    c.change(body);
    EXPECT_EQ(request(body), Json({{"error", c.error}, {"ok", false}}));
  }
  // One look at the end covers all the cases, as they went to the same agent: an entry left by any
  // of them would be listed here.
  EXPECT_EQ(request({{"type", "running_status"}}), Json({{"items", Json::array()}, {"ok", true}}));
  // A refusal is told to the caller in the reply. It is not a failed session, so the agent writes
  // nothing.
  EXPECT_EQ(agent_->standard_error(), "");
  shutdown();
}

// Single instance is judged by module id. The first launch runs throughout, and the same request
// is then sent with the flag on and off.
TEST_F(ToolLaunch, SingleInstanceRefusesWhileTheFirstRuns) {
  const fs::path data = tool_folder("single", Json::array({hello("single"), {{"do", "sleep"}}}));
  start_agent();
  Json body = launch("single", "l-1", data);
  body["single_instance"] = true;
  const pid_t first = pid_of(request(body));
  // With a new launch id the two launches share only the module, so the refusal can't come from a
  // repeated launch id. The reply says that the tool is already running and asks to open its
  // existing window.
  body["launch_id"] = "l-2";
  EXPECT_EQ(request(body), Json({{"error", "该工具已经在运行，请打开现有窗口"}, {"ok", false}}));
  // Without single instance a second process starts and takes the entry;
  // the first keeps running under its own session.
  body["single_instance"] = false;
  // l-2 is the id that was refused above. That it is accepted now shows that the refusal left no
  // claim on it.
  const pid_t second = pid_of(request(body));
  EXPECT_NE(first, second);
  // There is one entry for each module id, so the second launch replaces the pid of the first.
  // From here on the status no longer shows the first process, though it lives.
  EXPECT_TRUE(eventually([&] { return status_item("single")["pid"] == second; }));
  EXPECT_FALSE(process_gone(first));
  shutdown();
  // The first process had no entry any more, so a shutdown that went by the status list would miss
  // it.
  EXPECT_TRUE(process_gone(first) && process_gone(second));
}

// The tool waits for a file before its hello, which holds the state between start and connection
// still for as long as the test needs to look at it.
TEST_F(ToolLaunch, UnhealthyBeforeTheHelloHealthyAfter) {
  const fs::path go = world_.root() / "go";
  const fs::path data = tool_folder(
      "health",
      Json::array({{{"do", "wait_file"}, {"path", go.string()}},
                   {{"do", "hello"},
                    {"module_id", "health"},
                    {"version", "1.0"},
                    {"set",
                     {{"activation_pipe",
                       (world_.runtime() / "tovik-pellacor" / "TovikPellacor.Activation.health-1").string()}}}},
                   {{"do", "sleep"}}}));
  start_agent();
  const pid_t pid = pid_of(request(launch("health", "l-h", data)));
  // The entry exists as soon as the launch is answered, with the pid but without health or
  // activation. Both come from the hello, which can't be sent until the file below is written.
  EXPECT_EQ(status_item("health"), Json({{"activation_ready", false},
                                         {"development", false},
                                         {"healthy", false},
                                         {"module_id", "health"},
                                         {"pid", pid}}));
  write_file(go, "");
  EXPECT_TRUE(eventually([&] { return status_item("health").value("healthy", false); }));
  EXPECT_EQ(status_item("health"), Json({{"activation_ready", true},
                                         {"development", false},
                                         {"healthy", true},
                                         {"module_id", "health"},
                                         {"pid", pid}}));
  shutdown();
}

// Each tool first spawns a grandchild and then breaks the session in one way. The agent must end
// both processes, drop the entry and write exactly one line with the reason.
TEST_F(ToolLaunch, BrokenSessionsEndTheToolAndEverythingItStarted) {
  // Another path to the same program, for the exec case.
  const fs::path other = world_.root() / "other-tool";
  // exec replaces the program but keeps the pid, so a tool that does it still passes the pid
  // check. The copy has equal bytes and another path, which leaves the path as the only
  // difference.
  fs::copy_file(tool_, other);
  struct Case {
    std::string name;
    Json steps;  // after the grandchild is spawned
    std::string failure;
  };
  // The expected column in the case without a pid is the length of the message as sent, since the
  // parser notices the missing field at the closing brace. The id l-3 written there stands for
  // that case's index, 3, from the loop below. Only its length counts, so moving the case matters
  // once an index has two digits.
  const Case cases[] = {
      {"bad protocol",
       Json::array(
           {{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}, {"set", {{"protocol", "tovik-agent/2"}}}}}),
       "invalid tool handshake"},
      {"array form, wrong launch id",
       Json::array({{{"do", "hello"},
                     {"module_id", "m"},
                     {"version", "1.0"},
                     {"form", "array"},
                     {"set", {{"launch_id", "other"}}}}}),
       "invalid tool handshake"},
      {"activation pipe elsewhere",
       Json::array({{{"do", "hello"},
                     {"module_id", "m"},
                     {"version", "1.0"},
                     {"set", {{"activation_pipe", "/tmp/TovikPellacor.Activation.x"}}}}}),
       "invalid activation pipe"},
      {"hello without pid",
       Json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}, {"remove", {"pid"}}}}),
       "decode pipe message: missing field `pid` at line 1 column " +
           std::to_string(json::canonical(Json{{"activation_pipe", nullptr},
                                               {"launch_id", "l-3"},
                                               {"module_id", "m"},
                                               {"protocol", "tovik-agent/1"},
                                               {"type", "hello"},
                                               {"version", "1.0"}})
                              .size())},
      {"child connects first", Json::array({{{"do", "child_hello"}, {"module_id", "m"}, {"version", "1.0"}}}),
       "named pipe client PID mismatch"},
      {"exec'd program", Json::array({{{"do", "exec"}, {"path", other.string()}}, hello("m")}),
       "named pipe client executable path mismatch"},
      {"exec'd program that exits at once",
       Json::array({{{"do", "exec"}, {"path", other.string()}}, hello("m"), {{"do", "exit"}}}),
       "named pipe client executable path mismatch"},
      {"message without pid", Json::array({hello("m"), {{"do", "heartbeat"}}, {{"do", "close"}, {"pid", false}}}),
       "tool heartbeat PID mismatch"},
  };
  // A new agent for each case keeps its error output down to that case's single line, which is
  // compared in full.
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const fs::path pid_file = world_.root() / ("grandchild-" + std::to_string(i));
    Json script = Json::array({{{"do", "spawn"}, {"pid_file", pid_file.string()}}});
    // The steps of the case go between the spawn and the final sleep, so the grandchild exists
    // before the session breaks.
    for (const Json& s : cases[i].steps) script.push_back(s);
    // Keeps the tool alive after its faulty message, so that its end is the agent's work. The case
    // with an exit step of its own doesn't get this far.
    script.push_back({{"do", "sleep"}});
    start_agent();
    const pid_t tool =
        pid_of(request(launch("m", "l-" + std::to_string(i), tool_folder("case-" + std::to_string(i), script))));
    // Read before waiting for the end, to know which process has to vanish along with the tool.
    const pid_t grandchild = read_pid_file(pid_file);
    EXPECT_TRUE(eventually([&] { return process_gone(tool) && process_gone(grandchild); }));
    EXPECT_TRUE(eventually([&] { return !agent_->standard_error().empty(); }));
    EXPECT_EQ(agent_->standard_error(), "tool session failed: " + cases[i].failure + "\n");
    EXPECT_TRUE(status_item("m").is_null());
    shutdown();
  }
}

// Two tools end their sessions in different ways under one agent, and neither may count as a
// failure.
TEST_F(ToolLaunch, CloseOrCrashEndsTheSessionQuietly) {
  // "close" with the process still running: the job ends it. A tool that
  // exits once its hello is accepted is a crash, no failure.
  const fs::path go = world_.root() / "go";
  const fs::path close_data = tool_folder(
      "close",
      Json::array(
          {hello("closer"), {{"do", "event"}, {"event", {{"summary", "s"}}}}, {{"do", "close"}}, {{"do", "sleep"}}}));
  // The tool waits for the file after its hello, so the test can see it healthy before it exits
  // with code 3. Without the wait it might be gone before the first look.
  const fs::path crash_data = tool_folder(
      "crash",
      Json::array({hello("crasher"), {{"do", "wait_file"}, {"path", go.string()}}, {{"do", "exit"}, {"code", 3}}}));
  start_agent();
  const pid_t closer = pid_of(request(launch("closer", "l-c", close_data)));
  const pid_t crasher = pid_of(request(launch("crasher", "l-x", crash_data)));
  EXPECT_TRUE(eventually([&] { return status_item("crasher").value("healthy", false); }));
  write_file(go, "");
  EXPECT_TRUE(eventually([&] { return process_gone(closer) && process_gone(crasher); }));
  // Asks for all entries and not for one module, so both tools have to be gone in the same reply.
  EXPECT_TRUE(eventually([&] { return request({{"type", "running_status"}})["items"].empty(); }));
  EXPECT_EQ(agent_->standard_error(), "");
  // Nothing is queued while no policy enables recording.
  EXPECT_EQ(read_file(world_.queue_file()), "[]");
  shutdown();
}

// Covers a gap in time: the hello is sent properly, but the process may have ended when the agent
// looks up its program. That must not be taken for the path mismatch of a tool that replaced
// itself.
TEST_F(ToolLaunch, AToolThatExitsRightAfterItsHelloEndsItsSessionQuietly) {
  // It has gone by the time its connection is checked: its program is no
  // longer there to read, and it is still the program that was started.
  const Json scripts[] = {
      Json::array({hello("quick"), {{"do", "exit"}}}),
      Json::array({hello("quick"), {{"do", "close"}}, {{"do", "exit"}}}),
  };
  start_agent();
  // Whether the tool is gone at the moment of the check depends on scheduling, so both scripts run
  // three times, six launches in all.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < std::size(scripts); ++i) {
      SCOPED_TRACE(testing::Message() << "round " << round << ", script " << i);
      // The id serves as launch id and as folder name, so it must differ for every launch: round 2
      // with script 1 gives l-2-1.
      const std::string id = "l-" + std::to_string(round) + "-" + std::to_string(i);
      const pid_t tool = pid_of(request(launch("quick", id, tool_folder(id, scripts[i]))));
      // Both must hold in one poll before the next launch, as all of them use the module "quick"
      // and an old entry would blur the next result.
      EXPECT_TRUE(eventually([&] { return process_gone(tool) && status_item("quick").is_null(); }));
    }
  }
  EXPECT_EQ(agent_->standard_error(), "");
  shutdown();
}

// ui_closed doesn't stop the agent while sessions are open. It makes the agent leave when the last
// one ends, so the two tools are let go one at a time.
TEST_F(ToolLaunch, UiClosedExitsAfterTheLastSession) {
  const fs::path go1 = world_.root() / "go1", go2 = world_.root() / "go2";
  // The tool closes its session when its file appears and then sleeps. The process still has to be
  // ended by the agent.
  auto script = [&](const std::string& module, const fs::path& go) {
    return Json::array(
        {hello(module), {{"do", "wait_file"}, {"path", go.string()}}, {{"do", "close"}}, {{"do", "sleep"}}});
  };
  start_agent();
  const pid_t one = pid_of(request(launch("one", "l-1", tool_folder("one", script("one", go1)))));
  const pid_t two = pid_of(request(launch("two", "l-2", tool_folder("two", script("two", go2)))));
  // Both sessions must be up before ui_closed is sent, so that the agent has two of them to wait
  // for.
  EXPECT_TRUE(eventually(
      [&] { return status_item("one").value("healthy", false) && status_item("two").value("healthy", false); }));
  EXPECT_EQ(request({{"type", "ui_closed"}}), Json({{"ok", true}}));
  EXPECT_TRUE(agent_->running());

  write_file(go1, "");
  EXPECT_TRUE(eventually([&] { return process_gone(one); }));
  EXPECT_TRUE(eventually([&] { return status_item("one").is_null(); }));
  // One of the two sessions is over and the other still open, so the agent has to stay.
  EXPECT_TRUE(agent_->running());

  write_file(go2, "");
  // No shutdown is sent in this test: the agent exits by itself, with code 0, after the second
  // session.
  EXPECT_EQ(agent_->wait_exit(), 0);
  EXPECT_TRUE(process_gone(two));
  EXPECT_EQ(agent_->standard_error(), "");
}

// Covers tools with a grandchild each and one that hasn't connected. The list ends up with five
// pids: two for each of the two modules and one for the late tool.
TEST_F(ToolLaunch, ShutdownEndsEveryToolAndGrandchild) {
  start_agent();
  std::vector<pid_t> pids;
  for (int i = 0; i < 2; ++i) {
    const std::string module = test::numbered("t", i);
    const fs::path pid_file = world_.root() / (module + ".grandchild");
    pids.push_back(pid_of(request(launch(
        module, "l-" + module,
        tool_folder(
            module,
            Json::array({{{"do", "spawn"}, {"pid_file", pid_file.string()}}, hello(module), {{"do", "sleep"}}}))))));
    pids.push_back(read_pid_file(pid_file));
  }
  // One that has not connected yet when the agent ends.
  const fs::path waiting = world_.root() / "waiting";
  pids.push_back(pid_of(request(
      launch("late", "l-late",
             tool_folder("late", Json::array({{{"do", "mark"}, {"path", waiting.string()}}, {{"do", "sleep"}}}))))));
  // The marker shows that the late tool is really running. As its script has no hello, the
  // shutdown meets it while the agent still waits for its connection.
  ASSERT_TRUE(eventually([&] { return fs::exists(waiting); }));
  shutdown();
  for (pid_t pid : pids) EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
  // The agent ended those sessions itself: none of them failed.
  EXPECT_EQ(agent_->standard_error(), "");
}

// A tool that has moved to another process group is out of reach of a signal sent to its old one,
// so the agent needs a second hold on it.
TEST_F(ToolLaunch, AToolThatLeftItsGroupStillEndsWithTheAgent) {
  start_agent();
  const fs::path moved = world_.root() / "moved";
  const pid_t tool = pid_of(request(launch("mover", "l-mover",
                                           tool_folder("mover", Json::array({{{"do", "leave_group"}},
                                                                             {{"do", "mark"}, {"path", moved.string()}},
                                                                             hello("mover"),
                                                                             {{"do", "sleep"}}})))));
  ASSERT_TRUE(eventually([&] { return fs::exists(moved) && status_item("mover").value("healthy", false); }));
  // A group has the pid of its leader as its id, so this shows that the tool doesn't lead a group
  // of its own and that a signal to a group numbered after it would miss it.
  EXPECT_NE(::getpgid(tool), tool);
  // Sent by hand instead of through shutdown(), so that the agent's exit can be held to five
  // seconds: a tool it can't reach must not keep it waiting.
  EXPECT_EQ(request({{"type", "shutdown"}}), Json({{"ok", true}}));
  EXPECT_EQ(agent_->wait_exit(5s), 0);
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  // Its instance lock went with it: the next agent serves.
  start_agent();
  shutdown();
}

// Three ways for a process to slip away from its tool are crossed with three ways for the tool to
// end. Each of the nine pairs has to leave neither the tool nor the process it started.
TEST_F(ToolLaunch, NothingAToolStartsEscapesStopShutdownOrTheAgentsDeath) {
  // A process in a session of its own, a daemon whose parent ended, and
  // both at once: none outlives the tool's end, however it comes, whether
  // or not the system gives the tool a cgroup of its own.
  const std::string escapes[] = {"own-session", "daemon", "daemon-in-own-session"};
  for (const std::string way : {"stop", "shutdown", "agent killed"}) {
    SCOPED_TRACE(way);
    start_agent();
    std::vector<pid_t> pids;
    for (const std::string& escape : escapes) {
      const fs::path pid_file = world_.root() / (escape + ".pid");
      // The same file names come back in all three rounds. A file left from the round before would
      // hand read_pid_file an old pid, and the new process would go unchecked.
      fs::remove(pid_file);
      // The two flags follow from the name: "own-session" gives setsid alone, "daemon" gives
      // detach alone, and "daemon-in-own-session" gives both.
      pids.push_back(pid_of(request(launch(escape, "l-" + escape,
                                           tool_folder(escape, Json::array({{{"do", "spawn"},
                                                                             {"pid_file", pid_file.string()},
                                                                             {"setsid", escape != "daemon"},
                                                                             {"detach", escape != "own-session"}},
                                                                            hello(escape),
                                                                            {{"do", "sleep"}}}))))));
      pids.push_back(read_pid_file(pid_file));
      ASSERT_TRUE(eventually([&] { return status_item(escape).value("healthy", false); }));
    }
    if (way == "stop") {
      for (const std::string& escape : escapes) {
        EXPECT_EQ(request({{"type", "stop"}, {"module_id", escape}, {"development_only", false}}),
                  Json({{"ok", true}, {"stopped", true}}));
      }
    } else if (way == "shutdown") {
      shutdown();
    } else {
      // SIGKILL can't be caught, so the agent gets no chance to clean up and the processes must
      // end without its help. wait_exit reports an end by signal as the negative signal number.
      ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
      EXPECT_EQ(agent_->wait_exit(), -SIGKILL);
    }
    for (pid_t pid : pids) {
      EXPECT_TRUE(eventually([&] { return process_gone(pid); })) << pid;
      // Runs only after the wait above has failed. It keeps a process that did escape from
      // outliving the test.
      if (!process_gone(pid)) ::kill(pid, SIGKILL);
    }
    // After a stop the agent is still running and has to be shut down here. In the other two
    // rounds it has already ended.
    if (way == "stop") {
      EXPECT_TRUE(eventually([&] { return request({{"type", "running_status"}})["items"] == Json::array(); }));
      shutdown();
    }
  }
}

// A request the agent can't decode ends it with code 1. Its tools must go too, without their
// ending sessions changing that code or adding a failure of their own.
TEST_F(ToolLaunch, FatalRequestEndsTheToolsToo) {
  // Also after ui_closed: the sessions, ending with the jobs the agent
  // closes on its way out, neither end the process first (with 0) nor
  // report a failure. Several rounds, since that was a race.
  for (int round = 0; round < 6; ++round) {
    // Round 0 sends the bad request to an agent that would otherwise stay; rounds 1 to 5 send it
    // after ui_closed, when the end of the last session alone would make the agent exit with 0.
    const bool after_ui_closed = round > 0;
    SCOPED_TRACE(round);
    start_agent();
    const fs::path pid_file = world_.root() / ("grandchild-" + std::to_string(round));
    const pid_t tool = pid_of(request(launch(
        "f", "l-f",
        tool_folder(
            "f", Json::array({{{"do", "spawn"}, {"pid_file", pid_file.string()}}, hello("f"), {{"do", "sleep"}}})))));
    const pid_t grandchild = read_pid_file(pid_file);
    EXPECT_TRUE(eventually([&] { return status_item("f").value("healthy", false); }));
    if (after_ui_closed) {
      EXPECT_EQ(request({{"type", "ui_closed"}}), Json({{"ok", true}}));
    }
    // The line is valid JSON with an unknown type. It goes out raw because the connection ends
    // without a reply, and request() is used where a JSON reply is expected.
    EXPECT_EQ(*control_exchange("{\"type\":\"restart\"}\n"), "");
    EXPECT_EQ(agent_->wait_exit(), 1);
    // Only the start is compared, so the text after the unknown name may vary. The next check then
    // searches the whole output for a session failure.
    EXPECT_TRUE(
        agent_->standard_error().starts_with("Error: decode pipe message\n\nCaused by:\n    unknown variant `restart`"))
        << agent_->standard_error();
    EXPECT_EQ(agent_->standard_error().find("tool session failed"), std::string::npos) << agent_->standard_error();
    EXPECT_TRUE(eventually([&] { return process_gone(tool) && process_gone(grandchild); }));
  }
}

// The plain form of the agent's sudden death: no request, no cleanup, and still neither the tool
// nor its grandchild may stay.
TEST_F(ToolLaunch, KilledAgentTakesItsToolsWithIt) {
  start_agent();
  const fs::path pid_file = world_.root() / "grandchild";
  const pid_t tool = pid_of(request(launch(
      "k", "l-k",
      tool_folder("k",
                  Json::array({{{"do", "spawn"}, {"pid_file", pid_file.string()}}, hello("k"), {{"do", "sleep"}}})))));
  const pid_t grandchild = read_pid_file(pid_file);
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  EXPECT_EQ(agent_->wait_exit(), -SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  EXPECT_TRUE(eventually([&] { return process_gone(grandchild); }));
}

TEST_F(ToolLaunch, AToolThatSignalsItsOwnGroupStillEndsWithTheKilledAgent) {
  // A tool that tidies its workers with `kill 0` (and lives on, as a shell
  // with a trap does) reaches nothing of its job: when the agent then dies,
  // its worker still ends.
  start_agent();
  const fs::path pid_file = world_.root() / "worker";
  const fs::path tidied = world_.root() / "tidied";
  // The order of the steps matters. TERM is ignored first, because the signal to the group reaches
  // the tool as well and would end it. The marker comes after the signal, so its presence shows
  // that the signal has been sent.
  const pid_t tool =
      pid_of(request(launch("tidy", "l-tidy",
                            tool_folder("tidy", Json::array({{{"do", "ignore"}, {"signal", "TERM"}},
                                                             {{"do", "spawn"}, {"pid_file", pid_file.string()}},
                                                             {{"do", "kill_group"}, {"signal", "TERM"}},
                                                             {{"do", "mark"}, {"path", tidied.string()}},
                                                             hello("tidy"),
                                                             {{"do", "sleep"}}})))));
  const pid_t worker = read_pid_file(pid_file);
  // The agent is killed only when the group signal is over and the session is up, so what is
  // tested is whether the hold on the worker survived that signal.
  ASSERT_TRUE(eventually([&] { return fs::exists(tidied) && status_item("tidy").value("healthy", false); }));
  ASSERT_EQ(::kill(agent_->pid(), SIGKILL), 0);
  EXPECT_EQ(agent_->wait_exit(), -SIGKILL);
  EXPECT_TRUE(eventually([&] { return process_gone(tool); }));
  EXPECT_TRUE(eventually([&] { return process_gone(worker); }));
}

}  // namespace
}  // namespace tovik::test
