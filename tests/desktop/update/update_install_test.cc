// The update install: the re-check, the proved bytes, the agent's
// shutdown, the installer run and the restart, and each refusal.
#include "desktop/update/install.h"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "desktop/app/deployment.h"
#include "desktop/update/download.h"
#include "tests/desktop/update/update_world.h"
#include "tests/support/expect.h"
#include "tests/support/fake_agent.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using test::chain_of;
using test::FakeAgent;
using test::message_of;
using test::UpdateWorld;

// The tests put a shell script into the cache as the installer, let a fake agent answer the
// shutdown request and call the install with link settings that never really sleep. The script
// writes its name and the install folder to a marker file, so the marker tells whether an
// installer ran and which one, while the restart counter tells whether the install reached its
// end. The cached installer, and the agent where one is wanted, must be in place before the call.
// An install that is refused or fails must leave the counter at zero and the installing flag
// clear, so that a later one can start.
class RecordingRestart : public AppControl {
 public:
  void exit(int) override {}
  Status restart() override {
    ++restarts;
    return {};
  }
  std::atomic<int> restarts{0};
};

// An installer that says which one it is and where it installs.
std::string installer_script(const std::filesystem::path& marker, std::string_view name) {
  // Name and marker path are fixed when the script is made, while TOVIK_INSTALL_DIR is read when
  // it runs. The path stands in single quotes, so it must not contain one itself. No newline is
  // printed, so the marker holds exactly the name, a space and the folder.
  return "#!/bin/sh\nprintf '%s %s' '" + std::string(name) + "' \"$TOVIK_INSTALL_DIR\" > '" + marker.string() + "'\n";
}

// The sleep returns at once, so a case without an agent ends without real waiting.
AgentLinkSettings quick_link() {
  AgentLinkSettings settings;
  settings.opens = 2;
  settings.sleep = [](std::chrono::milliseconds) {};
  return settings;
}

// The newline ends the message: requests and answers are one line of JSON each.
FakeAgent::Answer reply(const std::string& line) { return FakeAgent::Answer{line + "\n", false}; }

// A world whose offered release's installer already lies proved in the cache.
struct InstallWorld {
  // `script` empty: the usual installer; `offered` false: the endpoint
  // answers 204 although the installer is cached.
  explicit InstallWorld(std::string installer = {}, bool offered = true) {
    // The script is replaced before it is offered and written, so the release's digest, size and
    // signature fit the cached file.
    if (!installer.empty()) script = std::move(installer);
    if (offered) {
      world.offer(script);
    } else {
      world.platform().script("GET", test::kStableEndpoint, {204, "", "", {}, false, {}}, -1);
    }
    std::filesystem::create_directories(world.installer().parent_path());
    test::write_file(world.installer(), script);
    world.state().app = app;
  }
  std::filesystem::path marker() const { return world.root() / "marker"; }
  // This member has to stand before `script`, whose initializer asks it for the root; members are
  // made in the order of their declaration.
  UpdateWorld world;
  std::string script = installer_script(world.root() / "marker", "original");
  std::shared_ptr<RecordingRestart> app = std::make_shared<RecordingRestart>();
};

TEST(InstallDesktopUpdate, ShutsTheAgentDownRunsTheInstallerAndRestarts) {
  InstallWorld w;
  FakeAgent agent([](const std::string&) { return reply(R"({"ok":true})"); });
  ASSERT_EQ(chain_of(install_desktop_update(w.world.state(), quick_link())), "<ok>");
  EXPECT_EQ(agent.request_types(), std::vector<std::string>{"shutdown"});
  EXPECT_EQ(agent.requests(), std::vector<std::string>{"{\"type\":\"shutdown\"}\n"});
  auto folder = program_folder();
  ASSERT_TRUE(folder);
  // The second word is what the script found in TOVIK_INSTALL_DIR, so this also proves that the
  // run was given the program folder.
  EXPECT_EQ(test::read_file(w.marker()), "original " + folder->string());
  EXPECT_EQ(w.app->restarts, 1);
  EXPECT_EQ(w.world.events().events(),
            std::vector<std::string>{"desktop-update-progress {\"downloaded\":" + std::to_string(w.script.size()) +
                                     ",\"phase\":\"install\",\"total\":" + std::to_string(w.script.size()) + "}"});
  // Nothing of the run is left beside the installer.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(w.world.installer().parent_path()),
                          std::filesystem::directory_iterator()),
            1);
}

TEST(InstallDesktopUpdate, TheBytesThatRunAreTheBytesThatWereProved) {
  InstallWorld w;
  // The cached file is swapped while the agent shuts down, after the proof.
  FakeAgent agent([&](const std::string&) {
    test::write_file(w.world.installer(), installer_script(w.marker(), "swapped"));
    return reply(R"({"ok":true})");
  });
  ASSERT_EQ(chain_of(install_desktop_update(w.world.state(), quick_link())), "<ok>");
  // Both scripts write to the same marker, so its first word tells which bytes ran. Running the
  // cached file by its path would leave "swapped" here.
  EXPECT_TRUE(test::read_file(w.marker()).starts_with("original ")) << test::read_file(w.marker());
}

TEST(InstallDesktopUpdate, RefusalsRunNothing) {
  struct Case {
    std::string name;
    std::function<void(InstallWorld&)> arrange;
    std::optional<std::string> agent_reply;  // none: no agent
    std::string error;
    // A refusal that is found before the shutdown must not reach the agent, or it would be stopped
    // for an install that never happens.
    bool agent_asked;
    bool offered = true;
  };
  // "altered!" has eight characters like "original", so the changed script keeps its length,
  // passes the size check and is refused by its digest.
  const Case cases[] = {
      {"agent stays", [](InstallWorld&) {}, R"({"ok":false,"error":"busy"})", std::string(kAgentStayed), true},
      {"agent without ok", [](InstallWorld&) {}, R"({"pid":5})", std::string(kAgentStayed), true},
      {"no agent", [](InstallWorld&) {}, std::nullopt, std::string(kConnectAgent), false},
      {"altered after the download",
       [](InstallWorld& w) { test::write_file(w.world.installer(), installer_script(w.marker(), "altered!")); },
       R"({"ok":true})", std::string(kInstallerDigestWrong), false},
      {"still downloading", [](InstallWorld& w) { std::filesystem::remove(w.world.installer()); }, R"({"ok":true})",
       std::string(kInstallerMissing), false},
      {"no longer offered", [](InstallWorld&) {}, R"({"ok":true})", std::string(kAlreadyLatest), false, false},
      {"migration", [](InstallWorld& w) { w.world.state().storage.migration_in_progress = true; }, R"({"ok":true})",
       std::string(kStorageMigrating), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The empty string selects the usual script. Each case gets its own world, so a removed file
    // or a set migration flag does not reach the next one.
    InstallWorld w({}, c.offered);
    c.arrange(w);
    std::optional<FakeAgent> agent;
    if (c.agent_reply) agent.emplace([&](const std::string&) { return reply(*c.agent_reply); });
    const auto result = install_desktop_update(w.world.state(), quick_link());
    if (c.agent_reply) {
      EXPECT_EQ(message_of(result), c.error) << chain_of(result);
    } else {  // the pipe client's text, with the system's cause after it
      EXPECT_TRUE(message_of(result).starts_with(c.error)) << chain_of(result);
    }
    if (agent) {
      EXPECT_EQ(agent->requests().size(), c.agent_asked ? 1u : 0u);
    }
    EXPECT_FALSE(std::filesystem::exists(w.marker()));
    EXPECT_EQ(w.app->restarts, 0);
    // A flag left set would make each later install fail as already in progress.
    EXPECT_FALSE(w.world.state().update.installing);
  }
}

TEST(InstallDesktopUpdate, ASecondClickWhileOneRunsIsRefused) {
  InstallWorld w;
  std::promise<void> asked;
  std::promise<void> go_on;
  auto go = go_on.get_future().share();
  FakeAgent agent([&, go](const std::string&) {
    // A promise can be set once, so this handler can serve a single request; the second install
    // has to be refused before it asks the agent.
    asked.set_value();
    go.wait();
    return reply(R"({"ok":false})");
  });
  auto first = std::async(std::launch::async, [&] { return install_desktop_update(w.world.state(), quick_link()); });
  // Once the agent has been asked, the first install is past its checks and holds the flag, so the
  // second call meets it without depending on timing.
  asked.get_future().wait();
  EXPECT_EQ(message_of(install_desktop_update(w.world.state(), quick_link())), kUpdateInProgress);
  // This has to come before first.get(): the install waits for the agent, and the agent waits for
  // this promise.
  go_on.set_value();
  EXPECT_EQ(message_of(first.get()), kAgentStayed);
  EXPECT_FALSE(w.world.state().update.installing);

  // Once the first has failed, a new one is accepted.
  agent.stop();
  // A new agent is needed because the first one's handler answers no and could not set `asked`
  // again.
  FakeAgent willing([](const std::string&) { return reply(R"({"ok":true})"); });
  EXPECT_EQ(chain_of(install_desktop_update(w.world.state(), quick_link())), "<ok>");
  EXPECT_EQ(w.app->restarts, 1);
}

TEST(InstallDesktopUpdate, AFailingInstallerIsTheError) {
  InstallWorld w("#!/bin/sh\nexit 3\n");
  FakeAgent agent([](const std::string&) { return reply(R"({"ok":true})"); });
  // The whole chain is compared, so the installer's exit status is the error itself, with no other
  // message around it. The agent has accepted its shutdown by then, but there is no restart.
  EXPECT_EQ(chain_of(install_desktop_update(w.world.state(), quick_link())), "installer exited with status 3");
  EXPECT_EQ(w.app->restarts, 0);
  EXPECT_FALSE(w.world.state().update.installing);
}

TEST(RequestAgentShutdown, PausesAfterAnAcceptedShutdown) {
  test::DesktopWorld local;
  std::vector<std::chrono::milliseconds> pauses;
  AgentLinkSettings settings = quick_link();
  settings.sleep = [&](std::chrono::milliseconds pause) { pauses.push_back(pause); };
  FakeAgent agent([](const std::string&) { return reply(R"({"ok":true})"); });
  EXPECT_EQ(chain_of(request_agent_shutdown(settings)), "<ok>");
  // The same sleep would also record any wait between tries. A single entry therefore shows that
  // the agent answered without a retry and that the pause after the shutdown is 500 ms.
  EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)});
}

}  // namespace
}  // namespace tovik::desktop
