// The agent link where the desktop uses it: the storage migration and the
// uninstaller's shutdown through the real programs, and the catalogue's
// running status through the state's own neighbours.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/storage/storage_root.h"
#include "storage/file_digest.h"
#include "tests/desktop/platform_world.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/support/agent_tools.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tree.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using json::Json;
using namespace std::chrono_literals;

// Runs the desktop's own programs as separate processes against a real agent with a running tool,
// then checks from outside what is left: exit codes, processes and files. AgentInTheDesktop adds
// to the shared agent fixture a tool started from a chosen path, and run() collects a program's
// exit code and first output line here. The last test stays in this process and follows a scripted
// running status into the catalogue's text.
struct ProgramRun {
  std::optional<int> code;
  std::string out;
};

ProgramRun run(std::vector<std::string> argv, const fs::path& err_file) {
  test::Subprocess::Options options;
  options.pipe_stdout = true;
  options.stderr_file = err_file;
  auto program = test::Subprocess::start(argv, std::move(options));
  // A program that did not start has no exit code, and its error takes the place of the output, so
  // the checks on code fail with a reason at hand.
  if (!program) return {std::nullopt, program.error().one_line()};
  ProgramRun r;
  // Only the first line is read; without one the output is an empty string. Standard error goes to
  // err_file, which the tests print when the exit code is wrong.
  r.out = program->read_stdout_line(60s).value_or("");
  r.code = program->wait(60s);
  return r;
}

class AgentInTheDesktop : public test::AgentToolTest {
 protected:
  fs::path config() const { return world_.local_app_data() / "TovikPellacor"; }

  // A tool launched from where the storage root keeps tools.
  pid_t start_tool_from(const fs::path& executable) {
    fs::create_directories(executable.parent_path());
    fs::copy_file(tool_, executable);
    fs::permissions(executable, fs::perms::owner_all);
    Json body = launch("m", "3e7d0a51-0000-4000-8000-000000000001",
                       tool_folder("m", Json::array({hello("m"), {{"do", "sleep"}}})));
    // Only the path changes. The copy has the same bytes as tool_, so a digest of tool_ fits it
    // too.
    body["executable"] = executable.string();
    const pid_t pid = pid_of(request(body));
    // The launch reply comes before the tool has reported itself, so callers get the pid only once
    // the agent lists the tool as healthy. EXPECT is used because ASSERT cannot return from a
    // function with a result.
    EXPECT_TRUE(test::eventually([&] { return status_item("m").value("healthy", false); }));
    return pid;
  }
};

// That the shutdown comes before any folder moves is the storage commands'
// own test; here the real request ends the real agent and its tool.
TEST_F(AgentInTheDesktop, AStorageMigrationShutsTheAgentDownAndCompletes) {
  const fs::path old_root = world_.root() / "old-root";
  const fs::path new_root = world_.root() / "new-root";
  fs::create_directories(config());
  ASSERT_TRUE(prepare_storage_root(old_root, config()));
  // Saved before the migration runs, because that is another process and learns the old root from
  // the config folder.
  ASSERT_TRUE(save_storage_config(config(), old_root));
  test::write_tree(old_root, {{"data/m/save", "kept"}});
  start_agent();
  // Inside the root about to be moved, so the migration meets a folder with a running program in
  // it.
  const fs::path executable = old_root / "tools" / "m" / "1.0" / "tool";
  const pid_t tool = start_tool_from(executable);

  const ProgramRun r = run({TOVIK_RUN_COMMAND, config().string(), "migrate_storage_location",
                            json::canonical(Json{{"destination", new_root.string()}})},
                           world_.root() / "run-command.txt");
  EXPECT_EQ(r.code, 0) << test::read_file(world_.root() / "run-command.txt");
  auto answer = json::parse(r.out);
  ASSERT_TRUE(answer) << r.out;
  EXPECT_EQ((*answer)["root"], new_root.string());
  EXPECT_EQ(agent_->wait_exit(), 0);
  EXPECT_TRUE(test::process_gone(tool));
  EXPECT_FALSE(fs::exists(old_root));
  EXPECT_EQ(test::read_file(new_root / "data" / "m" / "save"), "kept");
  // The tools move along with the data: the executable at the new place has the digest of the tool
  // that was copied in.
  EXPECT_EQ(*storage::sha256_file_hex(new_root / "tools" / "m" / "1.0" / "tool"), tool_sha_);
}

TEST_F(AgentInTheDesktop, TheUninstallersShutdownEndsTheToolsAndTheAgent) {
  start_agent();
  // Outside any storage root: this shutdown needs only the agent, not a configured root.
  const pid_t tool = start_tool_from(world_.root() / "bin" / "tool");
  const ProgramRun r = run({TOVIK_PELLACOR_BINARY, "--shutdown-for-uninstall"}, world_.root() / "pellacor.txt");
  EXPECT_EQ(r.code, 0) << test::read_file(world_.root() / "pellacor.txt");
  // Checked once, without polling: the tool must already be gone when the program returns.
  EXPECT_TRUE(test::process_gone(tool));
  EXPECT_EQ(agent_->wait_exit(), 0);
}

TEST(AppStateNeighbours, TheCatalogueCarriesTheAgentsRunningStatus) {
  test::PlatformWorld world;
  world.sign_in();
  // The state's own neighbours, not the tests' stand-in.
  world.state().neighbours = Neighbours{};
  test::FakeAgent agent(test::by_type(
      {{"ping", test::line(R"({"ok":true})")},
       {"running_status", test::line(R"({"items":[{"healthy":true,"module_id":"a","pid":42}],"ok":true})")}}));
  world.platform().script(
      "GET", "/api/v1/catalog?channel=stable",
      test::FakePlatform::json_reply(200, {{"tools", Json::array({{{"module_id", "a"}}, {{"module_id", "b"}}})}}));
  // The agent's item for "a" is taken over whole and "running":true is added, which the agent did
  // not send. Tool "b" has no item and gets just "running":false.
  EXPECT_EQ(world.text("catalog"),
            R"({"tools":[{"module_id":"a","runtime_status":{"healthy":true,"module_id":"a","pid":42,"running":true}},)"
            R"({"module_id":"b","runtime_status":{"running":false}}]})");
}

}  // namespace
}  // namespace tovik::desktop
