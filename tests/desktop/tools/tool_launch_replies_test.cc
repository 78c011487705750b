// The launch's dealings with the agent's replies, against a scripted agent
// (odd replies no real agent gives) and the fake platform: the launch
// request's members, the activation, launch and stop replies, and the
// catalogue's failures, each with its text and its events.
#include <gtest/gtest.h>

#include <future>
#include <regex>

#include "base/json/writer.h"
#include "desktop/diagnostics/store.h"
#include "desktop/services/catalog.h"
#include "desktop/services/preferences.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/storage/storage_root.h"
#include "desktop/tools/download_queue.h"
#include "desktop/tools/install.h"
#include "desktop/tools/tool_launch.h"
#include "tests/desktop/tools/agent_link_fixtures.h"
#include "tests/desktop/tools/install_hold.h"
#include "tests/desktop/tools/install_world.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::by_type;
using test::FakeAgent;
using test::line;

// Notes each sleep and returns at once, so the launch's waits cost no time and their lengths can
// be compared.
class RecordingClock : public Clock {
 public:
  // The method is const in the interface, which is why the members it changes are mutable. The
  // lock is needed because some tests launch from a second thread.
  void sleep_for(std::chrono::milliseconds d) const override {
    std::lock_guard lock(mutex);
    sleeps.push_back(d);
  }
  mutable std::mutex mutex;
  mutable std::vector<std::chrono::milliseconds> sleeps;
};

// Gives each test a tool "m" 1.0 that is published, listed in the kept stable catalogue and
// already installed. A test then scripts an agent, calls launch() and compares the text, the
// events from phases() and the requests the agent saw.
class LaunchReplies : public ::testing::Test {
 protected:
  LaunchReplies() {
    // The executable's content; its SHA-256 is what the launch request must carry.
    const test::PackageFiles files = {{"bin/tool", "program"}};
    release_ = world_.publish_tool(
        "m", "1.0", test::tool_package(test::module_manifest("m", "1.0", files, "bin/tool"), files), files, "bin/tool");
    keep_catalogue(json::array({tool_entry()}));
    world_.state().clock = clock_;
    // Installed already: the launches below reuse it without an event.
    auto installed = install_tool_release(world_.state(), "m", release_);
    EXPECT_TRUE(installed) << installed.error().one_line();
    // Throws away the events of this install, so the first call of phases() shows only those of
    // the launch.
    world_.events().take();
  }
  json tool_entry() const {
    return {{"module_id", "m"},
            {"release",
             {{"id", 7}, {"version", "1.0"}, {"manifest", release_.manifest}, {"signature", release_.signature}}}};
  }
  // The stable catalogue as the state keeps it: no request is needed.
  void keep_catalogue(const json& tools) {
    // Setting replaces the whole map, so a preview catalogue kept earlier is gone afterwards. The
    // two null members must be present: null is accepted, but without categories the reply does
    // not decode.
    world_.state().catalog.replies.set(
        {{std::string(kStableCatalogPath),
          json{{"categories", nullptr}, {"featured_module_ids", nullptr}, {"tools", tools}}}});
  }
  // Success and failure both come back as one text, the answer or the error's message, so a test
  // must expect the exact words to tell them apart.
  std::string launch() {
    auto r = launch_tool(world_.state(), "m", settings_);
    return r ? *r : r.error().message();
  }
  // Taking the events empties the record, so each call gives only those since the last one.
  std::vector<std::string> phases() {
    std::vector<std::string> out;
    for (const std::string& e : world_.events().take()) {
      // An event is its name, a space and then the JSON payload; everything after the first space
      // is parsed.
      const json p = json::parse(e.substr(e.find(' ') + 1));
      out.push_back(p["phase"].get<std::string>() + " " + p["resource_type"].get<std::string>());
    }
    return out;
  }
  // Looks at both parts of the queue, since a turn could still be held after the list of modules
  // is empty.
  bool queue_empty() {
    return world_.state().downloads.queue.with([](DownloadQueue& q) { return q.module_ids.empty() && !q.turn_held; });
  }

  test::TempDir runtime_;
  // Members are built in the order they are declared: the folder must exist before the variable
  // points to it, and the variable must be set before the world and any agent are built.
  test::ScopedEnv runtime_env_{"XDG_RUNTIME_DIR", runtime_.path().string()};
  test::InstallWorld world_;
  ReleaseEnvelope release_;
  // Shared with the application state, so the tests can read the sleeps that the launch asked for.
  std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
  test::RecordedPauses pauses_;
  // Made from pauses_, which therefore has to be declared above it.
  AgentLinkSettings settings_ = pauses_.settings();
};

const char kPing[] = R"({"ok":true,"version":"1"})";
// The activation reply that sends a launch on to the queue and the launch request.
const char kNotRunning[] = R"({"ok":true,"pid":null,"status":"not_running"})";

// The agent refuses both launches with its own text, so each ends right after its request is
// recorded. The whole request is then compared as one object, so a member too many fails as surely
// as one missing.
TEST_F(LaunchReplies, TheLaunchRequestCarriesEveryMemberAndTheToolPolicy) {
  protocol::DiagnosticPolicy policy;
  policy.enabled = true;
  policy.device_sampled = true;
  policy.sample_rate_bps = 500;
  policy.policy_version = 9;
  // This hook stands in for the synced policy and is what the launch reads. The upload interval
  // and retention are not set above, so the 15 and 72 expected below are the type's defaults.
  world_.state().neighbours.tool_diagnostics_policy = [policy] { return policy; };
  FakeAgent agent(by_type({{"ping", line(kPing)},
                           {"activate_existing", line(kNotRunning)},
                           {"launch", line(R"({"ok":false,"error":"stop here"})")}}));
  EXPECT_EQ(launch(), "stop here");
  // A second launch of the same tool, needed to show that the launch_id is new each time.
  EXPECT_EQ(launch(), "stop here");
  std::vector<json> launches;
  for (const std::string& r : agent.requests()) {
    if (test::type_of(r) == "launch") launches.push_back(json::parse(r));
  }
  ASSERT_EQ(launches.size(), 2u);
  // A copy, because the random launch_id has to be removed before the comparison with fixed
  // values.
  json request = launches[0];
  const std::string id = request["launch_id"];
  // The form of a random UUID: the third group starts with 4 for the version, the fourth with 8,
  // 9, a or b for the variant.
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  EXPECT_NE(launches[1]["launch_id"], id);
  request.erase("launch_id");
  const fs::path root = world_.root();
  EXPECT_EQ(request, (json{{"type", "launch"},
                           {"module_id", "m"},
                           {"version", "1.0"},
                           {"executable", (root / "tools" / "m" / "1.0" / "bin" / "tool").string()},
                           {"executable_sha256", test::sha256_of("program")},
                           {"single_instance", false},
                           {"components", json::array()},
                           {"development", false},
                           {"data_directory", (root / "data" / "m").string()},
                           {"icon_path", (root / "icons" / "tovik-pellacor.png").string()},
                           {"diagnostics_policy",
                            {{"enabled", true},
                             {"device_sampled", true},
                             {"sample_rate_bps", 500},
                             {"upload_interval_minutes", 15},
                             {"local_retention_hours", 72},
                             {"policy_version", 9}}}}));
  EXPECT_EQ(phases().back(), "failed tool");
  EXPECT_TRUE(queue_empty());
}

// Without a policy sync the diagnostics store's start-up policy is in force:
// recording off.
TEST_F(LaunchReplies, WithoutAPolicySyncTheLaunchCarriesTheStoresPolicyWithRecordingOff) {
  // A refusal without an error text gives the launch's own general message.
  FakeAgent agent(
      by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}, {"launch", line(R"({"ok":false})")}}));
  EXPECT_EQ(launch(), "启动失败");
  const json request = json::parse(agent.requests().back());
  EXPECT_EQ(request["diagnostics_policy"]["enabled"], false);
  EXPECT_EQ(request["diagnostics_policy"]["sample_rate_bps"], 0);
  // The request's policy must equal the store's as a whole, not just in the two members checked
  // above.
  EXPECT_EQ(request["diagnostics_policy"],
            json::parse(tovik::json::write(tool_diagnostics_policy(world_.state().diagnostics))));
}

// Once a policy is applied to the store, the next launch carries it, limited
// as the store holds it, in the agent's form.
TEST_F(LaunchReplies, TheLaunchCarriesThePolicyAppliedToTheStore) {
  // Values outside the limits, to see them brought inside: a rate of 20000 becomes 10000, an
  // interval of 0 becomes 1 and a retention of 500 becomes 168. The absent device_sampled must
  // arrive as null and not as false.
  DesktopDiagnosticPolicy applied;
  applied.enabled = true;
  applied.device_sampled = std::nullopt;
  applied.sample_rate_bps = 20000;
  applied.upload_interval_minutes = 0;
  applied.local_retention_hours = 500;
  applied.policy_version = 12;
  apply_diagnostic_policy(world_.state().diagnostics, applied, 12);
  FakeAgent agent(
      by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}, {"launch", line(R"({"ok":false})")}}));
  EXPECT_EQ(launch(), "启动失败");
  const json request = json::parse(agent.requests().back());
  EXPECT_EQ(tovik::json::canonical(request["diagnostics_policy"]),
            R"({"device_sampled":null,"enabled":true,"local_retention_hours":168,"policy_version":12,)"
            R"("sample_rate_bps":10000,"upload_interval_minutes":1})");
}

// A pid has to be a whole number that fits 32 bits without a sign: 4294967296 is one more than the
// largest, and a number written as text does not count. The ok member is looked at first, so
// {"pid":5} without it is a refusal. The agent's error is shown only if it is text; otherwise the
// general message is used.
TEST_F(LaunchReplies, ALaunchReplyWithoutAValidPidFails) {
  const std::pair<std::string, std::string> cases[] = {
      {R"({"ok":true,"pid":4294967296})", "Agent 未返回有效的工具进程号"},
      {R"({"ok":true,"pid":-1})", "Agent 未返回有效的工具进程号"},
      {R"({"ok":true,"pid":12.5})", "Agent 未返回有效的工具进程号"},
      {R"({"ok":true,"pid":"123"})", "Agent 未返回有效的工具进程号"},
      {R"({"ok":true})", "Agent 未返回有效的工具进程号"},
      {R"({"ok":false})", "启动失败"},
      {R"({"ok":false,"error":7})", "启动失败"},
      {R"({"pid":5})", "启动失败"},
      {R"({"ok":false,"error":"工具可执行文件哈希不匹配"})", "工具可执行文件哈希不匹配"},
  };
  for (const auto& [reply, error] : cases) {
    SCOPED_TRACE(reply);
    // A new agent for each reply, so the request list checked below belongs to one launch.
    FakeAgent agent(
        by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}, {"launch", line(reply)}}));
    EXPECT_EQ(launch(), error);
    // One failure event after the queue and nothing after it; the queue
    // is free again.
    EXPECT_EQ(phases(), (std::vector<std::string>{"queued queue", "queued queue", "failed tool"}));
    EXPECT_TRUE(queue_empty());
    // An invalid reply is not answered by sending the launch again.
    EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "activate_existing", "launch"}));
  }
}

// The status "unresponsive" decides whatever ok says. The answer then has the prefix
// TOOL_UNRESPONSIVE: followed by the agent's error, or by a default text when the error is absent
// or null.
TEST_F(LaunchReplies, TheActivationReplyDecidesBeforeTheQueue) {
  struct Case {
    std::string reply;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"ok":false,"status":"unresponsive"})", "TOOL_UNRESPONSIVE:工具无响应"},
      {R"({"ok":false,"status":"unresponsive","error":"无法恢复工具窗口"})", "TOOL_UNRESPONSIVE:无法恢复工具窗口"},
      {R"({"ok":true,"status":"unresponsive","error":"x"})", "TOOL_UNRESPONSIVE:x"},
      {R"({"ok":false,"status":"unresponsive","error":null})", "TOOL_UNRESPONSIVE:工具无响应"},
      // Activated, but no process to look for: no window is waited for.
      {R"({"ok":true,"pid":null,"status":"activated"})", "activated"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // The status query is scripted for the "activated" case, whose null pid makes the launch look
    // the process up; the empty list leaves it with no process.
    FakeAgent agent(by_type({{"ping", line(kPing)},
                             {"activate_existing", line(c.reply)},
                             {"running_status", line(R"({"items":[],"ok":true})")}}));
    EXPECT_EQ(launch(), c.answer);
    // No event at all: the answer is given before the launch joins the download queue.
    EXPECT_TRUE(phases().empty());
    EXPECT_TRUE(queue_empty());
  }
}

// An activation reply without a pid: the running status names the process
// whose window is looked for (here one without any, so the full wait).
TEST_F(LaunchReplies, AnActivationWithoutAPidLooksTheProcessUp) {
  // The lookup must pass over the other module's item. 4294967295 is the largest pid that fits,
  // and no window belongs to it.
  FakeAgent agent(
      by_type({{"ping", line(kPing)},
               {"activate_existing", line(R"({"ok":true,"pid":null,"status":"activated"})")},
               {"running_status",
                line(R"({"ok":true,"items":[{"module_id":"other","pid":1},{"module_id":"m","pid":4294967295}]})")}}));
  EXPECT_EQ(launch(), "工具已经启动，但窗口没有显示到Pellacor前面，请再次点击“打开工具”");
  // An activated tool is not launched a second time, even though its window never showed.
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "activate_existing", "running_status"}));
  EXPECT_TRUE(phases().empty());
  EXPECT_TRUE(queue_empty());
}

// A reply without a known status, even an array or a refusal with an error, is not a failure here.
// The error "y" is dropped, and the text of the launch reply shows that the launch was reached.
TEST_F(LaunchReplies, OtherActivationRepliesGoOnToTheLaunch) {
  for (const char* reply :
       {R"({"ok":false,"error":"y"})", R"({"ok":true})", R"({"ok":true,"status":"not_running"})", R"([1,2])"}) {
    SCOPED_TRACE(reply);
    FakeAgent agent(by_type({{"ping", line(kPing)},
                             {"activate_existing", line(reply)},
                             {"launch", line(R"({"ok":false,"error":"reached"})")}}));
    EXPECT_EQ(launch(), "reached");
  }
}

TEST_F(LaunchReplies, TheCatalogueEntryDecidesWhatIsLaunched) {
  // No launch reply is scripted, since each of these launches has to fail before that request.
  FakeAgent agent(by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}}));
  keep_catalogue(json::array({{{"module_id", "other"}}}));
  EXPECT_EQ(launch(), "工具不存在");
  // The catalogue is read only after the launch has joined the queue, so even an unknown tool has
  // queue events before its failure.
  EXPECT_EQ(phases(), (std::vector<std::string>{"queued queue", "queued queue", "failed tool"}));

  // The tool is listed but has no release, which is a different error from a tool that is not
  // listed.
  keep_catalogue(json::array({{{"module_id", "m"}}}));
  EXPECT_EQ(launch(), "工具尚未发布版本");
  EXPECT_TRUE(fs::exists(world_.root() / "icons" / "tovik-pellacor.png")) << "the icon comes before the release";

  // A kept reply that does not decode fails every launch until the
  // catalogue command fetches again.
  world_.state().catalog.replies.set({{std::string(kStableCatalogPath), json{{"tools", json::array()}}}});
  EXPECT_EQ(launch(), "missing field `categories`");
  // The second launch gives the same error because the first did not discard the kept reply.
  EXPECT_EQ(launch(), "missing field `categories`");
  EXPECT_EQ(world_.platform().count("GET", "/api/v1/catalog?channel=stable"), 0u)
      << "a kept catalogue is used whatever it holds";
}

TEST_F(LaunchReplies, AMissingCatalogueIsFetchedSignedInAndKeptAsReceived) {
  FakeAgent agent(by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}}));
  // Nothing is kept now, so the launch has to fetch the catalogue, and that needs a session.
  world_.state().catalog.replies.set({});
  EXPECT_EQ(launch(), "请先登录Tovik Pellacor");
  EXPECT_EQ(phases().back(), "failed tool");

  world_.platform().add_account({"user@mail.com", "secret", {{"is_admin", false}}, std::nullopt});
  SessionData s;
  s.server = world_.platform().base_url();
  // Signed in with the state's own device id, so the session belongs to the device the launch runs
  // as. The refresh token is read after this call.
  s.access_token = world_.platform().sign_in("user@mail.com", world_.state().device.device_id);
  s.refresh_token = world_.platform().refresh_token();
  s.email = "user@mail.com";
  world_.state().session.current.set(s);
  // Lacks categories, so it cannot be decoded, and has an unknown member that would be lost if the
  // decoded form were kept.
  const json reply = {{"tools", json::array({{{"module_id", "other"}}})}, {"extra", 1}};
  world_.platform().script("GET", "/api/v1/catalog?channel=stable", test::FakePlatform::json_reply(200, reply));
  // The fetch itself succeeds; the error comes from decoding a reply that has already been kept.
  EXPECT_EQ(launch(), "missing field `categories`");
  auto kept = world_.state().catalog.replies.copy();
  ASSERT_EQ(kept.count(std::string(kStableCatalogPath)), 1u);
  // Equal to the reply as sent, with "extra" included.
  EXPECT_EQ(kept[std::string(kStableCatalogPath)], reply);
}

// The preview switch picks the catalogue, kept per channel; preferences
// that do not read give the stable one.
TEST_F(LaunchReplies, ThePreviewSwitchPicksTheCatalogue) {
  FakeAgent agent(by_type({{"ping", line(kPing)},
                           {"activate_existing", line(kNotRunning)},
                           {"launch", line(R"({"ok":false,"error":"reached"})")}}));
  const fs::path config = world_.state().config_dir;
  Preferences preview;
  preview.preview_enabled = true;
  ASSERT_TRUE(save_preferences(config, preview));
  // Only the stable catalogue is kept: the preview one is asked for, which
  // needs a signed-in user.
  EXPECT_EQ(launch(), "请先登录Tovik Pellacor");

  // Replaces the whole map: from here the stable catalogue is no longer kept.
  world_.state().catalog.replies.set(
      {{std::string(kPreviewCatalogPath),
        json{{"categories", nullptr}, {"featured_module_ids", nullptr}, {"tools", json::array({tool_entry()})}}}});
  EXPECT_EQ(launch(), "reached");

  // Cut off in the middle, so the file cannot be parsed. The launch turns to the stable catalogue,
  // which is not kept at this point, hence the sign-in error until it is put back.
  test::write_file(config / kPreferencesFile, "{\"preview_enabled\":");
  EXPECT_EQ(launch(), "请先登录Tovik Pellacor");
  keep_catalogue(json::array({tool_entry()}));
  EXPECT_EQ(launch(), "reached");
  // Without a session the launch failed before any request for the preview catalogue went out.
  EXPECT_EQ(world_.platform().count("GET", "/api/v1/catalog?channel=preview"), 0u);
}

// A launch whose install holds the install lock makes a migration wait;
// the install ends in the old root and moves with it.
TEST_F(LaunchReplies, ALaunchInItsInstallDelaysAMigration) {
  FakeAgent agent(by_type({{"ping", line(kPing)},
                           {"activate_existing", line(kNotRunning)},
                           {"launch", line(R"({"ok":false,"error":"stop here"})")}}));
  AppState& state = world_.state();
  // A root of its own, prepared as the program prepares one.
  const fs::path from = world_.dir() / "old-root";
  auto prepared = prepare_storage_root(from, state.config_dir);
  ASSERT_TRUE(prepared) << prepared.error().one_line();
  // The root is recorded in the saved configuration as well as in the running state, so that both
  // name the same old root when the migration starts.
  ASSERT_TRUE(save_storage_config(state.config_dir, from));
  state.storage.location.set(from);
  // A second tool that is not installed yet, because the launch of "m" would reuse its install and
  // have nothing to hold.
  const test::PackageFiles files = {{"bin/tool", "another program"}};
  const ReleaseEnvelope other = world_.publish_tool(
      "n", "1.0", test::tool_package(test::module_manifest("n", "1.0", files, "bin/tool"), files), files, "bin/tool");
  keep_catalogue(json::array(
      {{{"module_id", "n"},
        {"release", {{"id", 8}, {"version", "1.0"}, {"manifest", other.manifest}, {"signature", other.signature}}}}}));
  test::InstallHold hold(state, "tool/package");
  // Replaced by a step that succeeds at once, so the scripted agent remains to answer the launch.
  state.neighbours.shutdown_agent = [] { return Status{}; };

  auto launching = std::async(std::launch::async, [&] {
    auto r = launch_tool(state, "n", settings_);
    return r ? *r : r.error().message();
  });
  // The migration may start only after this, or it could get ahead of the install it is meant to
  // wait for.
  hold.wait_until_held();
  const fs::path new_root = world_.dir() / "new-root";
  auto migration = std::async(std::launch::async, [&] { return migrate_storage_location(state, new_root.string()); });
  ASSERT_TRUE(test::eventually([&] { return state.storage.migration_in_progress.load(); }));
  // The flag above shows that the migration has begun; still being unfinished after 300 ms shows
  // that it is waiting.
  EXPECT_EQ(migration.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the migration went ahead of the launch's install";
  EXPECT_EQ(state.storage.location.current(), from) << "the root switched during the install";

  hold.release();
  // The launch gets as far as the agent, so its install was completed and not broken off by the
  // waiting migration.
  EXPECT_EQ(launching.get(), "stop here");
  auto moved = migration.get();
  ASSERT_TRUE(moved) << moved.error().one_line();
  // The marker of the finished install is found under the new root, and below the old root no
  // tools folder is left.
  EXPECT_TRUE(fs::exists(fs::path(moved->root) / "tools" / "n" / "1.0" / ".verified"));
  EXPECT_FALSE(fs::exists(from / "tools"));
  // Back to the root the fixture was built with.
  state.storage.location.set(world_.root());
}

TEST_F(LaunchReplies, ARestartStopsThenLaunchesAfterAPause) {
  struct Case {
    std::string stop_reply;
    std::string answer;
    bool relaunched;
  };
  const Case cases[] = {
      {R"({"ok":false})", "无法结束无响应工具", false},
      {R"({"ok":false,"error":"拒绝停止正式工具实例"})", "拒绝停止正式工具实例", false},
      {R"({"ok":true,"stopped":true})", "TOOL_UNRESPONSIVE:工具无响应", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stop_reply);
    // The clock is shared by all cases, so the sleeps of the one before have to go.
    clock_->sleeps.clear();
    // The last case is answered "unresponsive" again, which ends the launch after the stop without
    // a queue or an install.
    FakeAgent agent(by_type({{"ping", line(kPing)},
                             {"stop", line(c.stop_reply)},
                             {"activate_existing", line(R"({"ok":false,"status":"unresponsive"})")}}));
    auto r = restart_unresponsive_tool(world_.state(), "m", settings_);
    EXPECT_EQ(r ? *r : r.error().message(), c.answer);
    // The stop is the first request, with no ping before it.
    const json stop = json::parse(agent.requests().front());
    EXPECT_EQ(stop, (json{{"type", "stop"}, {"module_id", "m"}, {"development_only", false}}));
    // Three requests after a successful stop: stop, ping and activate_existing. A refused stop
    // leaves one.
    EXPECT_EQ(agent.request_types().size(), c.relaunched ? 3u : 1u);
    // One pause of 500 ms lies between the stop and the new launch; when the stop is refused there
    // is no pause.
    EXPECT_EQ(clock_->sleeps, c.relaunched ? std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(500)}
                                           : std::vector<std::chrono::milliseconds>{});
  }
  // No agent: the pipe's text.
  auto r = restart_unresponsive_tool(world_.state(), "m", settings_);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "连接授权代理");
}

// A launch waiting for its turn when the program ends gives it up and
// leaves the queue with its "failed" event; the holder keeps the turn.
TEST_F(LaunchReplies, AWaitingLaunchGivesUpWhenTheProgramEnds) {
  FakeAgent agent(by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}}));
  // Takes the turn first, so the launch below has to wait behind it.
  auto holder = DownloadSlot::join(world_.state(), "first");
  ASSERT_TRUE(holder && holder->wait_for_turn());
  auto waiting = std::async(std::launch::async, [&] { return launch(); });
  // In the queue, and its "queued" event out: the launch emits it after joining.
  ASSERT_TRUE(test::eventually([&] {
    // Looking for the event also empties the record, so the phases() below begins after the launch
    // has joined the queue.
    for (const std::string& e : world_.events().take()) {
      const json p = json::parse(e.substr(e.find(' ') + 1));
      if (p["module_id"] == "m" && p["phase"] == "queued") return true;
    }
    return false;
  }));
  ASSERT_EQ(world_.state().downloads.queue.with([](DownloadQueue& q) { return q.module_ids.size(); }), 2u);
  // Wakes the waiting launch; it must not need the holder to finish first.
  world_.state().downloads.launches_stop.request_stop();
  EXPECT_EQ(waiting.get(), "tool launch abandoned: the program is ending");
  EXPECT_EQ(phases(), (std::vector<std::string>{"failed tool", "queued queue"}));
  // Only the waiting module has been removed from the queue.
  EXPECT_EQ(world_.state().downloads.queue.with([](DownloadQueue& q) { return q.module_ids; }),
            std::vector<std::string>{"first"});
  EXPECT_TRUE(holder->holds_turn());
}

// Paths reach the agent as text; a root whose name is not UTF-8 cannot be
// named in a launch request.
TEST_F(LaunchReplies, APathThatIsNotUnicodeCannotBeSent) {
  FakeAgent agent(by_type({{"ping", line(kPing)}, {"activate_existing", line(kNotRunning)}}));
  // The byte 0xff occurs in no valid UTF-8 text, though it is allowed in a POSIX file name.
  const fs::path root = world_.dir() / "root-\xff";
  world_.state().storage.location.set(root);
  EXPECT_EQ(launch(), "path contains invalid UTF-8 characters");
  // The new root is empty, so the launch installs the tool there first. The path is refused only
  // when it has to be written into the request.
  EXPECT_TRUE(fs::exists(root / "tools" / "m" / "1.0" / ".verified")) << "installed, but not launched";
  // The launch ends on this side; no launch request reaches the agent.
  EXPECT_EQ(agent.request_types(), (std::vector<std::string>{"ping", "activate_existing"}));
  world_.state().storage.location.set(world_.root());
}

}  // namespace
}  // namespace tovik::desktop
