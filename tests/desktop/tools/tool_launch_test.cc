// The tool launch end to end: the desktop's commands against the fake
// platform, the real agent and the scripted test tool with an X11 window,
// under a display of their own with openbox.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "desktop/services/icon.h"
#include "desktop/services/session.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_root.h"
#include "desktop/tools/download_queue.h"
#include "desktop/tools/install.h"
#include "desktop/tools/product_icon.h"
#include "desktop/tools/window_focus.h"
#include "tests/desktop/tools/install_hold.h"
#include "tests/desktop/tools/launch_world.h"
#include "tests/support/png_fixture.h"
#include "tests/support/subprocess.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::LaunchWorld;
using namespace std::chrono_literals;

// Each event as "module phase resource [name]" ("queued" with its position),
// a run of download events of one resource as one line.
std::vector<std::string> phases(const std::vector<std::string>& events) {
  std::vector<std::string> out;
  for (const std::string& e : events) {
    // An event is a name, a space and a JSON object, so everything after the first space is
    // parsed. Text without a space is parsed whole, since npos + 1 wraps to 0.
    const json p = json::parse(e.substr(e.find(' ') + 1));
    std::string line = p["module_id"].get<std::string>() + " " + p["phase"].get<std::string>() + " " +
                       p["resource_type"].get<std::string>();
    if (!p["resource_name"].get<std::string>().empty()) line.append(" ").append(p["resource_name"].get<std::string>());
    if (p["phase"] == "queued") line.append(" ").append(std::to_string(p["queue_position"].get<int>()));
    // Only a download line equal to the one just before it is dropped, so other repeats survive:
    // two queued events at position 0 stay two lines. A run split over two calls of phases gives
    // one line per call.
    if (p["phase"] == "download" && !out.empty() && out.back() == line) continue;
    out.push_back(line);
  }
  return out;
}

// Waits for the scripted tool to write its window id into the file. Each poll reads the file anew
// and the last text is converted. A file that stays empty fails the expectation, and std::stoul
// then throws, which ends the test.
uint32_t window_of(const fs::path& file) {
  std::string text;
  EXPECT_TRUE(test::eventually([&] { return !(text = test::read_file(file)).empty(); }));
  return static_cast<uint32_t>(std::stoul(text));
}

// googletest builds a new fixture for each test, so every test has its own platform, agent and
// storage root, and what one test installs or scripts is gone for the next.
class ToolLaunch : public ::testing::Test {
 protected:
  // One tool "m" 1.0 with a component, in the catalogue.
  void publish_m(const json& extra = json::object()) {
    // The id and version here must match the dependency entry below, because the launch finds the
    // component by that pair.
    world_.install().publish_component("tovik-codec-x64", "2.0", {{"codec.dll", "codec"}}, {"codec.dll"});
    const json deps = json::array({{{"component_id", "tovik-codec-x64"}, {"version", "2.0"}}});
    json tool = {{"module_id", "m"}, {"release", LaunchWorld::envelope(world_.publish_test_tool("m", "1.0", deps))}};
    // Keys in extra replace those set above, and new ones are added to the catalogue entry.
    tool.update(extra);
    world_.serve_catalogue(json::array({tool}));
  }

  LaunchWorld world_;
};

TEST_F(ToolLaunch, ACleanStartLaunchesTheToolAndBringsItsWindowForward) {
  publish_m();
  const fs::path window_file = world_.dir() / "m.window";
  // The script must be in place before the launch, because the tool follows it as soon as it is
  // started. It leaves its window id in window_file, where window_of picks it up.
  world_.script_tool("m", world_.windowed_tool("m", "1.0", window_file));

  EXPECT_EQ(world_.call("install_and_launch", "m"), "\"launched\"");
  const std::vector<std::string> events = world_.install().events().take();
  // The component passes through download, verify and install before the tool's own download
  // starts, since the tool depends on it. The two queued lines are separate events that phases
  // does not merge.
  EXPECT_EQ(phases(events),
            (std::vector<std::string>{"m queued queue 0", "m queued queue 0", "m download component tovik-codec-x64",
                                      "m verify component tovik-codec-x64", "m install component tovik-codec-x64",
                                      "m download tool", "m verify tool", "m install tool", "m launch tool",
                                      "m complete tool"}));
  // The loop below indexes from the end with unsigned arithmetic, so with fewer than two events
  // size() - 2 would wrap round.
  ASSERT_GE(events.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    const std::string phase = i == 0 ? "launch" : "complete";
    // Compares the raw text, so field names, their order and their values are all pinned. i = 0 is
    // the last event but one, "launch", and i = 1 the last, "complete".
    EXPECT_EQ(events[events.size() - 2 + i],
              "tool-download-progress "
              R"({"module_id":"m","downloaded":1,"total":1,"bytes_per_second":0,"eta_seconds":0,"phase":")" +
                  phase +
                  R"(","resource_type":"tool","resource_name":"","resource_index":0,"resource_total":0,)"
                  R"("queue_position":0})");
  }
  const uint32_t window = window_of(window_file);
  // The window manager changes the active window in its own time, so the state is polled and not
  // read once.
  EXPECT_TRUE(test::eventually([&] { return world_.probe().active_window() == window; }));
  const json item = world_.status_item("m");
  EXPECT_EQ(item.value("healthy", false), true) << item.dump();
  // Ties the window on the display to the process the agent reports, so a window of some other
  // process would not do.
  EXPECT_EQ(world_.probe().window_pid(window), item.value("pid", 0u));
  // The icon the tool was given: the product icon, written under the root.
  EXPECT_TRUE(fs::exists(world_.root() / "icons" / "tovik-pellacor.png"));
  EXPECT_EQ(world_.install().platform().count("GET", "/api/v1/catalog?channel=stable"), 1u);

  // A second click brings the running tool forward, minimised or not,
  // without the queue or any event.
  ASSERT_TRUE(world_.probe().iconify(window));
  EXPECT_EQ(world_.call("install_and_launch", "m"), "\"activated\"");
  EXPECT_TRUE(world_.install().events().take().empty());
  EXPECT_TRUE(test::eventually([&] { return world_.probe().wm_state(window) == 1u; }));
  EXPECT_TRUE(test::eventually([&] { return world_.probe().active_window() == window; }));
  // The same pid as before the second click shows that no second process was started.
  EXPECT_EQ(world_.status_item("m").value("pid", 0u), item.value("pid", 0u));
}

TEST_F(ToolLaunch, ConcurrentLaunchesQueueAndRunOneAfterAnother) {
  json tools = json::array();
  for (const char* id : {"a", "b", "c"}) {
    // These tools have no dependencies, so the first download event of each one is for the tool
    // itself. The checks below rely on that to mark the start of a launch's work.
    tools.push_back({{"module_id", id}, {"release", LaunchWorld::envelope(world_.publish_test_tool(id, "1.0"))}});
    world_.script_tool(id, world_.windowed_tool(id, "1.0", world_.dir() / (std::string(id) + ".window")));
  }
  world_.serve_catalogue(tools);
  // The first launch waits in its install until b and c have joined.
  test::InstallHold hold(world_.state(), "tool/package");
  auto& events = world_.install().events();
  std::vector<std::string> seen;
  // take() empties the event list, so each batch is added to seen; a line that arrived while
  // another was awaited would otherwise be lost. Only the test's own thread touches seen, so it
  // needs no lock.
  auto saw = [&](const std::string& line) {
    return test::eventually([&] {
      for (const std::string& l : phases(events.take())) seen.push_back(l);
      return std::find(seen.begin(), seen.end(), line) != seen.end();
    });
  };
  auto a = std::async(std::launch::async, [&] { return world_.call("install_and_launch", "a"); });
  // Each launch starts only after the previous one's event has been seen, which fixes the order of
  // joining: a has the turn, b gets position 1 and c position 2. Started together, the three could
  // join in any order.
  ASSERT_TRUE(saw("a download tool"));
  auto b = std::async(std::launch::async, [&] { return world_.call("install_and_launch", "b"); });
  ASSERT_TRUE(saw("b queued queue 1"));
  auto c = std::async(std::launch::async, [&] { return world_.call("install_and_launch", "c"); });
  ASSERT_TRUE(saw("c queued queue 2"));
  EXPECT_NE(std::find(seen.begin(), seen.end(), "a queued queue 0"), seen.end());
  // b is still waiting here, so a second request for it is refused at once and does not join the
  // queue again.
  EXPECT_EQ(world_.call("install_and_launch", "b"), "该工具已在等待或启动中");
  hold.release();
  EXPECT_EQ(a.get(), "\"launched\"");
  EXPECT_EQ(b.get(), "\"launched\"");
  EXPECT_EQ(c.get(), "\"launched\"");
  // Collects what was sent after the last saw(), so that seen is complete before positions are
  // compared.
  for (const std::string& l : phases(events.take())) seen.push_back(l);

  // Each launch's work lies between its turn and its completion, and the
  // turns follow the order of joining.
  auto index = [&](const std::string& line) { return std::find(seen.begin(), seen.end(), line) - seen.begin(); };
  EXPECT_LT(index("a complete tool"), index("b download tool"));
  EXPECT_LT(index("b complete tool"), index("c download tool"));
  EXPECT_LT(index("c complete tool"), static_cast<std::ptrdiff_t>(seen.size()));
  for (const char* id : {"a", "b", "c"}) EXPECT_EQ(world_.status_item(id).value("healthy", false), true) << id;
  // With all three launches returned, no id may be left in the queue and the turn must have been
  // given back.
  EXPECT_TRUE(
      world_.state().downloads.queue.with([](DownloadQueue& q) { return q.module_ids.empty() && !q.turn_held; }));
}

// A current release that fails to install gives way to the fallback,
// which pruning keeps; a mandatory one does not.
TEST_F(ToolLaunch, AFailedReleaseFallsBackUnlessItIsMandatory) {
  // Installed ahead of the launches, 0.9 is neither the current release nor the fallback, which
  // gives pruning something to remove.
  const ReleaseEnvelope old_one = world_.publish_test_tool("m", "0.9");
  ASSERT_TRUE(install_tool_release(world_.state(), "m", old_one));
  const ReleaseEnvelope fallback = world_.publish_test_tool("m", "1.0");
  ReleaseEnvelope broken = world_.publish_test_tool("m", "2.0");
  // The digest has the right length but does not belong to the package. The manifest is signed
  // again after the change, so the launch gets past the signature and fails at the package hash,
  // which is the failure wanted here.
  broken.manifest["package_sha256"] = std::string(64, '0');
  broken = world_.install().sign_release("2.0", broken.manifest);
  ReleaseEnvelope mandatory = broken;
  // Changing the manifest makes its signature stale, so this copy needs one of its own. It differs
  // from broken only in the mandatory flag, and that flag alone decides between the two outcomes
  // below.
  mandatory.manifest["mandatory"] = true;
  mandatory = world_.install().sign_release("2.0", mandatory.manifest);
  // Scripted as 1.0, because the fallback is the version that should end up running.
  world_.script_tool("m", world_.windowed_tool("m", "1.0", world_.dir() / "m.window"));

  world_.serve_catalogue(json::array({{{"module_id", "m"},
                                       {"release", LaunchWorld::envelope(mandatory)},
                                       {"fallback_release", LaunchWorld::envelope(fallback)}}}),
                         1);
  EXPECT_EQ(world_.call("install_and_launch", "m"), "工具包哈希校验失败");
  // The fallback was not even installed: the mandatory failure ended the launch, and its last
  // event is "failed".
  EXPECT_FALSE(fs::exists(world_.root() / "tools" / "m" / "1.0"));
  EXPECT_EQ(phases(world_.install().events().take()).back(), "m failed tool");

  // The catalogue is kept per channel: a new one needs an empty cache.
  world_.state().catalog.replies.set({});
  world_.serve_catalogue(json::array({{{"module_id", "m"},
                                       {"release", LaunchWorld::envelope(broken)},
                                       {"fallback_release", LaunchWorld::envelope(fallback)}}}));
  // The same package failure as before, but now the launch goes on to 1.0 and succeeds.
  EXPECT_EQ(world_.call("install_and_launch", "m"), "\"launched\"");
  EXPECT_EQ(world_.status_item("m").value("healthy", false), true);
  EXPECT_TRUE(fs::exists(world_.root() / "tools" / "m" / "1.0" / ".verified"));
  // A version leaves traces in two places, its folder under tools and its package under packages,
  // and pruning has to clear both for 0.9 while leaving both for 1.0.
  EXPECT_FALSE(fs::exists(world_.root() / "tools" / "m" / "0.9"));
  EXPECT_FALSE(fs::exists(world_.root() / "packages" / "m-0.9.tvpkg"));
  EXPECT_TRUE(fs::exists(world_.root() / "packages" / "m-1.0.tvpkg"));
}

// Pruning keeps the version just installed and the fallback's, which
// stays ready should the current release ever fail to install.
TEST_F(ToolLaunch, PruningKeepsTheInstalledAndTheFallbackVersions) {
  // 0.9 and 1.0 are both on disk before the launch installs 2.0, so pruning has three versions to
  // judge: 2.0 was just installed, 1.0 is the fallback, and 0.9 is neither and goes.
  const ReleaseEnvelope old_one = world_.publish_test_tool("m", "0.9");
  ASSERT_TRUE(install_tool_release(world_.state(), "m", old_one));
  const ReleaseEnvelope fallback = world_.publish_test_tool("m", "1.0");
  ASSERT_TRUE(install_tool_release(world_.state(), "m", fallback));
  const ReleaseEnvelope current = world_.publish_test_tool("m", "2.0");
  world_.script_tool("m", world_.windowed_tool("m", "2.0", world_.dir() / "m.window"));
  world_.serve_catalogue(json::array({{{"module_id", "m"},
                                       {"release", LaunchWorld::envelope(current)},
                                       {"fallback_release", LaunchWorld::envelope(fallback)}}}));

  EXPECT_EQ(world_.call("install_and_launch", "m"), "\"launched\"");
  EXPECT_EQ(world_.status_item("m").value("healthy", false), true);
  EXPECT_TRUE(fs::exists(world_.root() / "tools" / "m" / "2.0" / ".verified"));
  EXPECT_TRUE(fs::exists(world_.root() / "tools" / "m" / "1.0" / ".verified"));
  EXPECT_TRUE(fs::exists(world_.root() / "packages" / "m-1.0.tvpkg"));
  EXPECT_FALSE(fs::exists(world_.root() / "tools" / "m" / "0.9"));
  EXPECT_FALSE(fs::exists(world_.root() / "packages" / "m-0.9.tvpkg"));
}

// The tool is started with its own icon when the address and the picture
// pass their checks, and with the product icon otherwise.
TEST_F(ToolLaunch, TheToolIsGivenItsIconOrTheProductIcon) {
  test::FakePlatform& platform = world_.install().platform();
  auto serve = [&](const std::string& name, test::FakePlatform::Reply reply) {
    platform.script("GET", "/downloads/assets/icons/" + name, std::move(reply), -1);
  };
  auto png = [](std::string bytes, int status = 200) {
    return test::FakePlatform::Reply{status, std::move(bytes), "image/png", {}, false, {}};
  };
  auto url = [&](const std::string& name) { return platform.base_url() + "/downloads/assets/icons/" + name; };
  serve("ok.png", png(test::make_png(64, 64)));
  // The name and the content type both say PNG, but the bytes start with a JPEG marker, so only a
  // look at the content can tell.
  serve("jpeg.png", png(std::string("\xff\xd8\xff\xe0", 4) + std::string(100, 'j')));
  // One byte over kMaxIconBytes, which puts it just past the limit.
  serve("big.png", png(test::make_png(512, 512, kMaxIconBytes + 1)));
  test::FakePlatform::Reply moved = png("", 302);
  // The target is the good icon, so a client that followed the redirect would end up with a
  // picture that passes, and the case would show it.
  moved.headers = {{"Location", url("ok.png")}};
  serve("moved.png", moved);
  const ReleaseEnvelope release = world_.publish_test_tool("m", "1.0");
  const fs::path dump = world_.dir() / "m.dump";

  // Launches m with this icon address, from a fresh catalogue, and gives
  // the icon the tool was started with.
  auto launched_icon = [&](const std::string& command, const std::string& address) -> std::string {
    // A dump left by the previous launch must not be read as this one's.
    fs::remove(dump);
    json script = world_.windowed_tool("m", "1.0", world_.dir() / "m.window");
    // The dump goes first, ahead of the window. The launch reports success once the window is
    // there, so by then the dump has been written.
    script.insert(script.begin(), json::object({{"do", "dump"}, {"path", dump.string()}}));
    world_.script_tool("m", script);
    // With the earlier replies still cached, the launch would see the icon address of the previous
    // round.
    world_.state().catalog.replies.set({});
    world_.serve_catalogue(
        json::array({{{"module_id", "m"}, {"icon_url", address}, {"release", LaunchWorld::envelope(release)}}}), 1);
    EXPECT_EQ(world_.call(command, "m"), "\"launched\"") << address;
    const json env = json::parse(test::read_file(dump))["env"];
    return env.value("TOVIK_TOOL_ICON_PATH", "");
  };

  // The file name is derived from the module id and the address, so the expected path is computed
  // by the same function the desktop uses.
  const fs::path own = world_.root() / "icons" / tool_icon_file_name("m", url("ok.png"));
  EXPECT_EQ(launched_icon("install_and_launch", url("ok.png")), own.string());
  EXPECT_EQ(test::read_file(own), test::make_png(64, 64));

  const std::string product = (world_.root() / "icons" / "tovik-pellacor.png").string();
  // The first row asks for the good picture on the platform's own port but by another host name,
  // so the host alone must turn it down. The others are refused for what the server answers.
  const std::pair<std::string, std::string> bad[] = {
      {"another host", "https://127.0.0.1:" + std::to_string(platform.port()) + "/downloads/assets/icons/ok.png"},
      {"not PNG", url("jpeg.png")},
      {"over 2 MiB", url("big.png")},
      {"a redirect", url("moved.png")},
  };
  for (const auto& [what, address] : bad) {
    SCOPED_TRACE(what);
    // The tool still runs from the launch before, and install_and_launch would only bring it
    // forward. A restart starts a new process, which writes a new dump.
    EXPECT_EQ(launched_icon("restart_unresponsive_tool", address), product);
  }
  // The one request is from the first launch. Fetching from the other host or following the
  // redirect would each have added another.
  EXPECT_EQ(platform.count("GET", "/downloads/assets/icons/ok.png"), 1u) << "a redirect is not followed";
}

TEST_F(ToolLaunch, AnUnresponsiveToolIsReportedAndRestarted) {
  publish_m();
  const fs::path window_file = world_.dir() / "m.window";
  // A tool whose activation pipe never answers.
  json script = world_.windowed_tool("m", "1.0", window_file);
  // The pipe is set up before the window appears, so it already exists when the first launch
  // returns.
  script.insert(script.begin(), json::object({{"do", "activation_pipe"}, {"suffix", "m"}, {"answer", "nothing"}}));
  world_.script_tool("m", script);
  // The first launch goes by the window and succeeds in spite of the silent pipe. The silence only
  // matters to the next click, which finds the tool running.
  ASSERT_EQ(world_.call("install_and_launch", "m"), "\"launched\"");
  const uint32_t first = world_.status_item("m").value("pid", 0u);
  // Drops the first launch's events, so that the empty list below speaks for the second click
  // alone.
  world_.install().events().take();

  EXPECT_EQ(world_.call("install_and_launch", "m"), "TOOL_UNRESPONSIVE:工具无响应");
  EXPECT_TRUE(world_.install().events().take().empty());

  // Without this, window_of could return the id of the old process's window. The new script leaves
  // out the silent pipe, so the restarted tool behaves normally.
  fs::remove(window_file);
  world_.script_tool("m", world_.windowed_tool("m", "1.0", window_file));
  EXPECT_EQ(world_.call("restart_unresponsive_tool", "m"), "\"launched\"");
  // The restart has to end the old process, not merely start another beside it.
  EXPECT_TRUE(test::process_gone(static_cast<pid_t>(first)));
  const json item = world_.status_item("m");
  EXPECT_NE(item.value("pid", 0u), first);
  EXPECT_EQ(item.value("healthy", false), true);
  const uint32_t window = window_of(window_file);
  EXPECT_TRUE(test::eventually([&] { return world_.probe().active_window() == window; }));
}

TEST_F(ToolLaunch, AToolWithoutAWindowFailsAfterTheWaitAndKeepsRunning) {
  publish_m();
  // The tool reports to the agent and then sleeps without ever opening a window.
  world_.script_tool("m", json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}}, {{"do", "sleep"}}}));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(world_.call("install_and_launch", "m"), "工具已经启动，但窗口没有显示到Pellacor前面，请再次点击“打开工具”");
  const auto waited = std::chrono::steady_clock::now() - start;
  // The clock also covers queueing, installing and starting, so the focus wait is the lower bound
  // and 15 seconds are allowed on top for the rest.
  EXPECT_GE(waited, kFocusTotalWait);
  EXPECT_LT(waited, kFocusTotalWait + 15s);
  const auto lines = phases(world_.install().events().take());
  EXPECT_EQ(lines.back(), "m failed tool");
  // The launch event is sent only once the window has come forward, so here the events go from the
  // install to "failed".
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "m launch tool"), 0);
  EXPECT_EQ(world_.status_item("m").value("healthy", false), true);
}

// The window is looked for again and again: one that comes late still
// comes forward.
TEST_F(ToolLaunch, AWindowShownLateIsStillBroughtForward) {
  publish_m();
  const fs::path window_file = world_.dir() / "m.window";
  // The tool says hello 1.5 seconds before its window exists, so a single look right after the
  // start would find nothing.
  world_.script_tool("m", json::array({{{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}},
                                       {{"do", "sleep"}, {"ms", 1500}},
                                       {{"do", "window"}, {"kind", "normal"}, {"id_file", window_file.string()}},
                                       {{"do", "sleep"}}}));
  EXPECT_EQ(world_.call("install_and_launch", "m"), "\"launched\"");
  const uint32_t window = window_of(window_file);
  EXPECT_TRUE(test::eventually([&] { return world_.probe().active_window() == window; }));
}

TEST_F(ToolLaunch, NothingStartsWhileTheStorageRootMoves) {
  publish_m();
  world_.state().storage.migration_in_progress = true;
  EXPECT_EQ(world_.call("install_and_launch", "m"), "存储位置正在迁移，请稍候");
  // The refusal comes before the queue and before the catalogue is asked, so there are no events
  // and no request.
  EXPECT_TRUE(world_.install().events().take().empty());
  EXPECT_EQ(world_.install().platform().count("GET", "/api/v1/catalog?channel=stable"), 0u);
  world_.state().storage.migration_in_progress = false;
}

// Scripts drive a launch through the command runner against their own
// server, with an agent that already runs.
TEST_F(ToolLaunch, TheCommandRunnerLaunchesThroughTheRunningAgent) {
  publish_m();
  const fs::path window_file = world_.dir() / "m.window";
  world_.script_tool("m", world_.windowed_tool("m", "1.0", window_file));
  const fs::path config = world_.state().config_dir;
  // The runner is a process of its own and shares no memory with the test. The session and the
  // storage root reach it through the config folder named on its command line, so both must be
  // saved before it starts.
  ASSERT_TRUE(save_session(config / "session.dat", *world_.state().session.current.copy()));
  ASSERT_TRUE(save_storage_config(config, world_.root()));

  auto run = [&](const std::string& command) {
    test::Subprocess::Options options;
    options.pipe_stdout = true;
    options.stderr_file = world_.dir() / "run-command.txt";
    // Points the runner at the fake platform and gives it the key whose signatures the test
    // releases carry.
    options.env = {{"TOVIK_DESKTOP_SERVER", world_.install().platform().base_url()},
                   {"TOVIK_RELEASE_PUBLIC_KEY_B64", world_.install().signer().public_key_base64()}};
    auto program =
        test::Subprocess::start({TOVIK_RUN_COMMAND, "--download-host", "localhost", "--ca-file",
                                 world_.install().deployment.ca_file, config.string(), command, R"({"moduleId":"m"})"},
                                std::move(options));
    EXPECT_TRUE(program) << program.error().one_line();
    const std::string out = program->read_stdout_line(60s).value_or("");
    // The result is the first line of stdout; the exit code must be 0 as well, and stderr is shown
    // if it is not.
    EXPECT_EQ(program->wait(60s), 0) << test::read_file(world_.dir() / "run-command.txt");
    return out;
  };
  EXPECT_EQ(run("install_and_launch"), "\"launched\"");
  EXPECT_EQ(world_.status_item("m").value("healthy", false), true);
  EXPECT_TRUE(fs::exists(world_.root() / "tools" / "m" / "1.0" / ".verified"));
  const uint32_t window = window_of(window_file);
  EXPECT_TRUE(test::eventually([&] { return world_.probe().active_window() == window; }));
  // This is a new runner process, yet it finds the tool running: that knowledge comes from the
  // agent and not from the runner that launched it.
  EXPECT_EQ(run("install_and_launch"), "\"activated\"");
}

}  // namespace
}  // namespace tovik::desktop
