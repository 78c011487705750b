// Developer mode without the window: tovik-run-command serves the pipe for
// an account folder, signed out and then signed in as an administrator
// through the login command, against the fake platform and the real agent.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/record.h"
#include "desktop/tools/local_test.h"
#include "tests/desktop/tools/development_world.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Both helpers start the real program with the fake platform's address in its environment and send
// its standard error to a file in the world's directory, so that a failed expectation can print
// what the program said.
class DevelopmentEndToEnd : public ::testing::Test {
 protected:
  // The pipe served by the program for the world's account folder.
  test::Subprocess serve() {
    test::Subprocess::Options options;
    options.pipe_stdout = true;
    options.stderr_file = world_.dir() / "serve.txt";
    options.env["TOVIK_DESKTOP_SERVER"] = world_.platform().base_url();
    auto program =
        test::Subprocess::start({TOVIK_RUN_COMMAND, "--serve-development-pipe", world_.config().string()}, options);
    EXPECT_TRUE(program) << program.error().one_line();
    // The EXPECT above records the failure without leaving the function, so this return is what
    // keeps the lines below from using a program that did not start.
    if (!program) return {};
    // Blocks until the program has printed a line, up to a minute. A caller can therefore connect
    // as soon as serve() returns, with no sleep or retry.
    auto line = program->read_stdout_line(60s);
    EXPECT_TRUE(line && line->starts_with("serving "))
        << test::DevelopmentWorld::read_whole(world_.dir() / "serve.txt");
    return std::move(*program);
  }
  // Runs the login command to its end; its success is judged by exit code 0, while the line it
  // prints is read and dropped. A failed ASSERT here leaves login() but not the calling test,
  // which goes on and fails at a later step.
  void login() {
    test::Subprocess::Options options;
    options.pipe_stdout = true;
    options.stderr_file = world_.dir() / "login.txt";
    options.env["TOVIK_DESKTOP_SERVER"] = world_.platform().base_url();
    auto program = test::Subprocess::start(
        {TOVIK_RUN_COMMAND, world_.config().string(), "login",
         json{{"email", "admin@mail.com"}, {"password", "root"}, {"rememberCredentials", false}, {"autoLogin", true}}
             .dump()},
        options);
    ASSERT_TRUE(program) << program.error().one_line();
    (void)program->read_stdout_line(60s);
    EXPECT_EQ(program->wait(60s), 0) << test::DevelopmentWorld::read_whole(world_.dir() / "login.txt");
  }
  test::DevelopmentWorld world_;
};

TEST_F(DevelopmentEndToEnd, AnAdministratorsFolderRunsALocalPackage) {
  world_.start_agent();
  {
    // The block destroys this handle before login() and the second serve(), so the signed-out
    // program and the signed-in one are not held at the same time.
    test::Subprocess signed_out = serve();
    EXPECT_EQ(world_.exchange({{"type", "status"}}), R"({"error":"请先登录Tovik Pellacor","ok":false})");
  }
  login();
  test::Subprocess served = serve();
  const test::LocalPackage package = world_.tool_package_of("m", "1.0");
  const fs::path root = world_.config() / "storage";
  // The tool's folder is derived from the package's digest, so the package has to be built first,
  // and the script has to lie there before the run command is sent.
  world_.script_tool(
      local_test_data_folder(root, "m", package.sha256),
      json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}}, {{"do", "sleep"}, {"ms", -1}}}));
  const json run = world_.exchange_json({{"type", "run"},
                                         {"package", package.path},
                                         {"package_sha256", package.sha256},
                                         {"module_id", "m"},
                                         {"version", "1.0"}});
  // Fatal, because the polling below compares against run["pid"], which a refused run does not
  // supply.
  ASSERT_EQ(run["ok"], true) << run << test::DevelopmentWorld::read_whole(world_.dir() / "serve.txt");
  EXPECT_TRUE(fs::exists(local_test_marker(root, "m", package.sha256)));
  // Polled, since the list may lag behind the run's reply. is_array() is tested first so that a
  // null list counts as "not yet" instead of being indexed.
  ASSERT_TRUE(test::eventually([&] {
    const json status = world_.exchange_json({{"type", "status"}});
    return status["running"].is_array() && status["running"].size() == 1 && status["running"][0]["pid"] == run["pid"];
  }));
  EXPECT_EQ(world_.exchange({{"type", "stop"}, {"module_id", "m"}}), R"({"ok":true,"stopped":true})");
}

}  // namespace
}  // namespace tovik::desktop
