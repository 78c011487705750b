// The launcher's main job through the page, with the real programs: the
// local server (in this process), the real TovikAgent, which the desktop
// starts itself from beside the program, and a real sample tool. The state
// is opened as the program's start-up opens it, from the deployment.json
// the server wrote beside the program (main_job_main.cc places this test
// binary there). A person signs in, sees the catalogue, opens a sample
// tool, opens it again, and signs out and closes the window; the tool's
// start event reaches the server's diagnostics with its e-mail address
// masked, and the agent ends with its last tool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "desktop/app/deployment.h"
#include "desktop/tools/agent_client.h"
#include "tests/shell/shell_harness.h"
#include "tests/shell/web/page_world.h"
#include "tests/support/local_server.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr char kHello[] = "tovik-sample-hello";
constexpr char kHelloCard[] = "[data-module-id='tovik-sample-hello'] ";
// The agent's mask for an e-mail address.
constexpr char kEmailMask[] = "[邮箱已脱敏]";

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string card_expression(const std::string& inside) {
  return "document.querySelector(" + js_string(std::string(kHelloCard) + inside) + ")";
}

// The local server over a data folder of the test's own, its deployment
// beside the program as the local run writes it; at the end nothing the
// run started is left: an agent still serving is shut down with its tools.
class MainJobWorld {
 public:
  MainJobWorld() : server_(dir_ / "server") {
    Status started = server_.start();
    EXPECT_TRUE(started) << started.error().one_line();
    auto folder = desktop::program_folder();
    EXPECT_TRUE(folder) << folder.error().one_line();
    if (!started || !folder) return;
    program_ = *folder;
    EXPECT_TRUE(fs::exists(program_ / "TovikAgent")) << "the test runs beside the agent (main_job_main.cc)";
    EXPECT_TRUE(localserver::write_deployment(program_ / desktop::kDeploymentFileName, server().base_url(),
                                              server().release_public_key(), server().files().cert()));
  }

  ~MainJobWorld() {
    if (program_.empty()) return;
    if (desktop::agent_request(desktop::ping_request())) (void)desktop::agent_request(desktop::shutdown_request());
    EXPECT_TRUE(eventually([&] { return agents().empty(); }, 20s)) << "the agent outlived the test";
    std::error_code ec;
    fs::remove(program_ / desktop::kDeploymentFileName, ec);
  }

  localserver::LocalServer& server() { return server_.server(); }
  LocalServerRun& run() { return server_; }

  // The agents running from beside the program.
  std::vector<pid_t> agents() const {
    std::vector<pid_t> found = programs_running_from(program_);
    std::erase_if(found, [&](pid_t pid) {
      std::error_code ec;
      return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec) != program_ / "TovikAgent";
    });
    return found;
  }

  // The server's catalogue: module id and name of each tool, in its order.
  std::vector<std::pair<std::string, std::string>> catalogue() {
    std::vector<std::pair<std::string, std::string>> tools;
    auto releases = json::parse(read(server().files().releases()));
    EXPECT_TRUE(releases) << releases.error().one_line();
    if (!releases) return tools;
    for (const Json& tool : (*releases)["tools"]) tools.emplace_back(tool["module_id"], tool["name"]);
    return tools;
  }

 private:
  TempDir dir_;
  LocalServerRun server_;
  fs::path program_;
};

// The agent's running-status item of a module; null when it reports none.
Json status_item(const std::string& module_id) {
  auto reply = desktop::agent_request(desktop::running_status_request());
  if (!reply || !reply->is_object() || !(*reply)["items"].is_array()) return nullptr;
  for (const Json& item : (*reply)["items"]) {
    if (item.is_object() && item.value("module_id", "") == module_id) return item;
  }
  return nullptr;
}

// The process the agent reports for the module.
std::optional<uint32_t> reported_pid(const std::string& module_id) { return desktop::read_pid(status_item(module_id)); }

std::optional<uint32_t> window_of(X11Client& x, uint32_t pid) {
  for (uint32_t window : x.client_stacking()) {
    if (x.window_pid(window) == pid) return window;
  }
  return std::nullopt;
}

// The whole screen as PNG beside the page's pictures: the tool's window is
// no part of the page.
void screen_picture(PageWorld& page, const std::string& name) {
  const fs::path file = screenshot_path("web-MainJob-screen-" + name);
  auto import = Subprocess::start({"/usr/bin/import", "-window", "root", file.string()}, {});
  ASSERT_TRUE(import) << import.error().one_line();
  std::optional<int> code;
  ASSERT_TRUE(page.until([&] { return (code = import->wait(0ms)).has_value(); }, 30s)) << "import did not finish";
  EXPECT_EQ(*code, 0) << file;
  std::printf("screenshot: %s\n", file.c_str());
}

// Holds the tool install of the launch at its first unpacked file, until
// let go, so that the card's install phase is on the screen long enough to
// be seen and pictured.
class InstallHold {
 public:
  explicit InstallHold(desktop::AppState& state) : state_(state) {
    state_.tools.on_install_step = [this](std::string_view step) {
      if (step != "tool/file") return;
      std::unique_lock lock(mutex_);
      go_.wait(lock, [&] { return released_; });
    };
  }
  ~InstallHold() {
    release();
    state_.tools.on_install_step = nullptr;
  }
  void release() {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    go_.notify_all();
  }

 private:
  desktop::AppState& state_;
  std::mutex mutex_;
  std::condition_variable go_;
  bool released_ = false;
};

TEST(MainJob, SignInOpenASampleToolAgainThenSignOutAndCloseEndsIt) {
  MainJobWorld world;
  ASSERT_FALSE(HasFailure()) << "the local run is not set up";
  PageWorld page(PageWorld::program_started());
  page.open();
  ASSERT_EQ(page.deployment().server, world.server().base_url()) << "the state's deployment is the server's";
  X11Client& x = page.x();

  // 1. The sign-in form, with the account the server printed.
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-out'"));
  const std::string email = world.run().console_value("account");
  const std::string password = world.run().console_value("password");
  ASSERT_EQ(email, localserver::kLocalAccountEmail);
  ASSERT_FALSE(password.empty());
  ASSERT_TRUE(page.type("#signin-email", email));
  ASSERT_TRUE(page.type("#signin-password", password));
  page.screenshot("sign-in");
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'", 30s)) << page.text("#signin-form");
  page.screenshot("signed-in");

  // 2. The catalogue shows the server's sample tools by the names it gives
  // them; loading it started the agent from beside the program.
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog')?.dataset.state === 'ready'", 60s));
  const auto tools = world.catalogue();
  ASSERT_GE(tools.size(), 2u);
  for (const auto& [module_id, name] : tools) {
    EXPECT_EQ(page.text("[data-module-id='" + module_id + "'] .tool-name"), name) << module_id;
  }
  EXPECT_EQ(page.eval("document.querySelectorAll('#catalog .tool-card').length").value(), Json(tools.size()));
  const std::string hello_name =
      std::find_if(tools.begin(), tools.end(), [](const auto& t) { return t.first == kHello; })->second;
  ASSERT_EQ(world.agents().size(), 1u) << "the catalogue starts one agent beside the program";
  page.screenshot("catalogue");

  // 3. "打开工具": the platform's terms first, then the phases of the road
  // on the card, the install held until pictured; then running.
  ASSERT_TRUE(page.eval(record_card_phases("tovik-sample-hello")));
  std::optional<InstallHold> hold(std::in_place, page.state());
  ASSERT_EQ(page.text(std::string(kHelloCard) + "[data-action='launch']"), "打开工具");
  ASSERT_TRUE(page.click(std::string(kHelloCard) + "[data-action='launch']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#disclaimer-dialog') !== null"));
  EXPECT_EQ(page.text("#disclaimer-dialog .dialog-text"), "本地平台只为在一台电脑上试用启动器。");
  ASSERT_TRUE(page.click("#disclaimer-dialog [data-action='accept']"));
  ASSERT_TRUE(page.wait_for(card_expression(".progress-label") + ".textContent === '正在安装工具'", 60s))
      << page.text(std::string(kHelloCard) + ".progress-label") << " / "
      << page.text(std::string(kHelloCard) + ".tool-notice");
  page.screenshot("installing");
  hold->release();
  ASSERT_TRUE(page.wait_for(card_expression(".tool-notice") + "?.hidden === false", 60s));
  EXPECT_EQ(page.text(std::string(kHelloCard) + ".tool-notice .notice-text"), "工具已启动");
  ASSERT_TRUE(page.wait_for(card_expression("[data-status='running']") + " !== null", 30s))
      << page.text(std::string(kHelloCard) + ".tool-meta");
  EXPECT_EQ(page.text(std::string(kHelloCard) + "[data-status='running']"), "运行中");
  ASSERT_TRUE(page.wait_for(card_expression(".tool-progress") + ".hidden === true"));
  ASSERT_TRUE(recorded_phases_in_launch_order(page));
  const Json seen = page.eval("window.seenPhases").value();
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json("install")), seen.end()) << seen.dump();
  EXPECT_EQ(seen.back(), "hidden") << seen.dump();
  page.screenshot("running");

  // The tool is a real process of the sample's program under the tools
  // folder, the one the agent reports healthy; its window is shown and has
  // come forward.
  const Json item = status_item(kHello);
  ASSERT_TRUE(item.is_object()) << "the agent reports no " << kHello;
  EXPECT_EQ(item.value("healthy", false), true) << item.dump();
  ASSERT_TRUE(desktop::read_pid(item)) << item.dump();
  const uint32_t pid = *desktop::read_pid(item);
  const fs::path tools_folder = page.state().storage.location.current() / "tools" / kHello;
  EXPECT_EQ(programs_running_from(tools_folder), std::vector<pid_t>{static_cast<pid_t>(pid)});
  std::error_code ec;
  const fs::path exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
  EXPECT_TRUE(exe.string().starts_with(tools_folder.string() + "/")) << exe;
  std::optional<uint32_t> tool_window;
  ASSERT_TRUE(page.until([&] { return (tool_window = window_of(x, pid)).has_value(); }, 30s));
  EXPECT_EQ(x.window_title(*tool_window), hello_name);
  EXPECT_EQ(x.wm_state(*tool_window), 1u) << "shown, not minimised";
  EXPECT_TRUE(page.until([&] { return x.active_window() == tool_window; }, 15s)) << "the tool came forward";
  screen_picture(page, "tool-forward");

  // 4. The launcher in front again; a second click brings the running tool
  // forward through the agent, and starts no second one.
  hold.reset();
  ASSERT_TRUE(page.keys({"windowactivate", "--sync", std::to_string(page.window_id())}));
  ASSERT_TRUE(page.until([&] { return x.active_window() == page.window_id(); }, 15s));
  screen_picture(page, "launcher-in-front");
  ASSERT_TRUE(page.click(std::string(kHelloCard) + "[data-action='launch']"));
  ASSERT_TRUE(
      page.wait_for(card_expression(".tool-notice .notice-text") + ".textContent === '已切换到已经打开的工具'", 30s))
      << page.text(std::string(kHelloCard) + ".tool-notice");
  EXPECT_TRUE(page.until([&] { return x.active_window() == tool_window; }, 15s)) << "the tool came forward again";
  screen_picture(page, "tool-forward-again");
  EXPECT_EQ(programs_running_from(tools_folder), std::vector<pid_t>{static_cast<pid_t>(pid)});
  EXPECT_EQ(reported_pid(kHello), pid);
  EXPECT_EQ(page.call_args("install_and_launch"),
            (std::vector<Json>{Json{{"moduleId", kHello}}, Json{{"moduleId", kHello}}}));
  page.screenshot("activated");

  // 5. The tool's start event reaches the server's runtime diagnostics
  // through the agent, its address masked on the way.
  const fs::path received = world.server().files().diagnostics() / "runtime.jsonl";
  ASSERT_TRUE(page.until([&] { return read(received).find("示例工具已启动") != std::string::npos; }, 150s))
      << "no start event arrived";
  std::optional<Json> start_event;
  std::istringstream lines(read(received));
  for (std::string line; std::getline(lines, line);) {
    auto upload = json::parse(line);
    ASSERT_TRUE(upload) << line;
    for (const Json& event : (*upload)["body"]["events"]) {
      if (event.value("summary", "") != "示例工具已启动") continue;
      EXPECT_EQ((*upload)["body"]["process_id"], pid) << line;
      start_event = event;
    }
  }
  ASSERT_TRUE(start_event) << read(received);
  const std::string message = start_event->value("message", "");
  EXPECT_NE(message.find(hello_name + " "), std::string::npos) << message;
  EXPECT_NE(message.find(kEmailMask), std::string::npos) << message;
  EXPECT_EQ(read(received).find("sample@mail.example"), std::string::npos) << read(received);
  bool shown = false;
  for (const std::string& line : world.run().console()) {
    if (!line.starts_with("diagnostics (runtime, process " + std::to_string(pid) + "): ")) continue;
    EXPECT_EQ(line.find("sample@mail.example"), std::string::npos) << line;
    shown = shown || line.find(kEmailMask) != std::string::npos;
  }
  EXPECT_TRUE(shown) << "the server's console shows the masked event";
  page.screenshot("diagnostics-arrived");

  // 6. Sign-out, then the window's close as the page asks for it. The tools
  // go on running ("已经打开的工具会继续运行"), and the agent with them; once
  // the last one is closed the agent ends.
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#menu-sign-out"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-out'", 30s));
  page.screenshot("signed-out");
  ASSERT_TRUE(page.click("#titlebar-close"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#close-dialog') !== null"));
  EXPECT_EQ(page.text("#close-dialog .dialog-title"), "退出Tovik Pellacor");
  page.screenshot("close-asks");
  ASSERT_TRUE(page.click("#close-dialog [data-action='exit']"));
  ASSERT_TRUE(page.until([&] { return page.exit_code().has_value(); }));
  EXPECT_EQ(page.exit_code(), 0);
  EXPECT_EQ(page.ui_closed(), 1);
  EXPECT_FALSE(process_gone(static_cast<pid_t>(pid))) << "the window's close leaves the tool running";
  EXPECT_EQ(reported_pid(kHello), pid) << "and the agent serving it";

  // The person closes the tool's window (Alt+F4 to the window manager).
  ASSERT_TRUE(page.keys({"windowactivate", "--sync", std::to_string(*tool_window)}));
  ASSERT_TRUE(page.keys({"key", "alt+F4"}));
  EXPECT_TRUE(page.until([&] { return process_gone(static_cast<pid_t>(pid)); }, 20s)) << "the tool ended";
  EXPECT_TRUE(page.until([&] { return world.agents().empty(); }, 20s)) << "the agent ended with its last tool";
  // Its pipe goes with it (a process loses its executable's link a moment
  // before its sockets).
  std::string answer;
  EXPECT_TRUE(page.until(
      [&] {
        auto ping = desktop::agent_request(desktop::ping_request());
        answer = ping ? ping->dump() : ping.error().one_line();
        return !ping && desktop::is_not_found_error(ping.error());
      },
      20s))
      << answer;
}

}  // namespace
}  // namespace tovik::test
