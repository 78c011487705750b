// A tool card's "打开工具" as a person uses it, through the program's launch
// commands, against the fake platform and a scripted agent on the control
// pipe: the phases the card shows up to "launched", a second tool waiting
// its turn, and the two failures the page answers with an offer of its own.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "tests/shell/web/page_world.h"
#include "tests/support/fake_agent.h"
#include "tests/support/package_builder.h"
#include "tests/support/test_signer.h"

namespace tovik::test {
namespace {

using json::Json;

constexpr char kUser[] = "li.na@example.com";
constexpr char kPhoto[] = "[data-module-id='tool.photo'] ";
constexpr char kPdf[] = "[data-module-id='tool.pdf'] ";

Json tool_entry(const std::string& id, const std::string& name, Json release) {
  Json entry = {{"module_id", id}, {"name", name}, {"description", name + "：批量处理。"}, {"category", "image"}};
  if (!release.is_null()) entry["release"] = std::move(release);
  return entry;
}

// The platform publishes signed releases of two small tools; the agent on
// the control pipe answers as `agent` says, a running status with no tool
// unless told otherwise.
class LaunchWorld {
 public:
  // `disclaimer`: the platform's text shown before the first launch.
  explicit LaunchWorld(const std::string& disclaimer = "") : page_(PageWorld::signed_in(kUser)) {
    page_.platform().script("GET", "/api/v1/launcher/content",
                            FakePlatform::json_reply(200, {{"disclaimer", disclaimer}, {"pages", Json::array()}}), -1);
    page_.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
    page_.deployment().download_host = "127.0.0.1";
    page_.deployment().release_public_key = signer_.public_key_base64();
    Json tools = Json::array({tool_entry("tool.photo", "图片批量压缩", publish("tool.photo", "1.0.0")),
                              tool_entry("tool.pdf", "PDF 合并拆分", publish("tool.pdf", "1.2.0"))});
    page_.platform().script(
        "GET", "/api/v1/catalog?channel=stable",
        FakePlatform::json_reply(
            200, {{"categories", Json::array()}, {"featured_module_ids", Json::array()}, {"tools", tools}}),
        -1);
  }

  // What the scripted agent answers to a request; none: the answer of an
  // agent with no tool running (a ping's, an empty running status, "not
  // running" to an activation).
  using Script = std::function<std::optional<FakeAgent::Answer>(const Json& request)>;

  // Starts the agent, then opens the window on the catalogue.
  void open(Script script) {
    agent_ = std::make_unique<FakeAgent>([script = std::move(script)](const std::string& line) {
      const Json request = Json::parse(line);
      if (auto answer = script(request)) return *answer;
      const std::string type = request.value("type", "");
      if (type == "ping") return reply({{"ok", true}, {"version", "1.3.54"}});
      if (type == "activate_existing") return reply({{"ok", true}, {"pid", nullptr}, {"status", "not_running"}});
      if (type == "running_status") return reply({{"ok", true}, {"items", Json::array()}});
      return reply({{"ok", false}, {"error", "unexpected request " + type}});
    });
    page_.open();
    ASSERT_TRUE(page_.wait_for("document.querySelector('#catalog')?.dataset.state === 'ready'"));
  }

  PageWorld& page() { return page_; }
  FakeAgent& agent() { return *agent_; }

  static FakeAgent::Answer reply(const Json& value) { return {value.dump() + "\n"}; }

 private:
  Json publish(const std::string& id, const std::string& version) {
    const PackageFiles files = {{"bin/tool", "#!/bin/sh\nexit 0\n"}, {"readme.txt", "说明"}};
    const std::string package = tool_package(module_manifest(id, version, files, "bin/tool"), files);
    const std::string path = "/downloads/tools/" + id + "-" + version + ".tvpkg";
    page_.platform().serve_download(path, {package});
    const Json manifest = {{"package_sha256", sha256_of(package)}, {"package_url", page_.platform().base_url() + path},
                           {"package_size", package.size()},       {"entrypoint", "bin/tool"},
                           {"files", file_digests_of(files)},      {"single_instance", false}};
    return {{"id", 7}, {"version", version}, {"manifest", manifest}, {"signature", sign_manifest(signer_, manifest)}};
  }

  TestSigner signer_;
  PageWorld page_;
  std::unique_ptr<FakeAgent> agent_;
};

TEST(Launch, TheCardFollowsEveryPhaseAndEndsLaunched) {
  LaunchWorld world("使用本平台工具即表示您同意遵守相关法律法规。");
  PageWorld& page = world.page();
  SKIP_WITHOUT_COMMAND(page, "install_and_launch");
  // The tool "runs" as this process: its window is the one the launch
  // brings forward. It reports healthy once the test has seen the card at
  // the install, so that phase is on the screen long enough to be read.
  const auto pid = static_cast<uint32_t>(::getpid());
  auto launched = std::make_shared<std::atomic<bool>>(false);
  auto healthy = std::make_shared<std::atomic<bool>>(false);
  world.open([=](const Json& request) -> std::optional<FakeAgent::Answer> {
    const std::string type = request.value("type", "");
    if (type == "launch") {
      *launched = true;
      return LaunchWorld::reply({{"ok", true}, {"pid", pid}});
    }
    if (type == "running_status" && *launched) {
      return LaunchWorld::reply(
          {{"ok", true},
           {"items", Json::array({{{"module_id", "tool.photo"}, {"pid", pid}, {"healthy", healthy->load()}}})}});
    }
    return std::nullopt;
  });
  ASSERT_TRUE(page.eval(record_card_phases("tool.photo")));
  ASSERT_TRUE(page.click(std::string(kPhoto) + "[data-action='launch']"));
  // The first launch asks to accept the platform's terms.
  ASSERT_TRUE(page.wait_for("document.querySelector('#disclaimer-dialog') !== null"));
  EXPECT_EQ(page.text("#disclaimer-dialog .dialog-text"), "使用本平台工具即表示您同意遵守相关法律法规。");
  EXPECT_EQ(page.calls("install_and_launch"), 0);
  ASSERT_TRUE(page.click("#disclaimer-dialog [data-action='accept']"));
  ASSERT_TRUE(page.wait_for(
      std::string("document.querySelector(\"") + kPhoto + ".progress-label\").textContent === '正在安装工具'",
      std::chrono::seconds(30)));
  page.screenshot("installing");
  *healthy = true;
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPhoto + ".tool-notice\")?.hidden === false",
                            std::chrono::seconds(30)));
  EXPECT_EQ(page.text(std::string(kPhoto) + ".tool-notice .notice-text"), "工具已启动");
  // The progress box follows the events at the next frame, which may come
  // after the answer's notice.
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPhoto + ".tool-progress\").hidden === true"))
      << "the progress cleared on complete";
  EXPECT_FALSE(page.visible(std::string(kPhoto) + ".tool-progress"));
  // Frames batch the events, so a quick phase may never be drawn; what was
  // drawn came in the launch's order and ended cleared.
  ASSERT_TRUE(recorded_phases_in_launch_order(page));
  const Json seen = page.eval("window.seenPhases").value();
  EXPECT_EQ(seen.back(), "hidden") << seen.dump();
  EXPECT_NE(std::find(seen.begin(), seen.end(), Json("install")), seen.end()) << seen.dump();
  EXPECT_EQ(page.call_args("install_and_launch"), (std::vector<Json>{Json{{"moduleId", "tool.photo"}}}));
  page.screenshot("launched");
}

TEST(Launch, ASecondToolWaitsItsTurnAndShowsItsPlace) {
  LaunchWorld world;
  PageWorld& page = world.page();
  SKIP_WITHOUT_COMMAND(page, "install_and_launch");
  world.open([](const Json& request) -> std::optional<FakeAgent::Answer> {
    if (request.value("type", "") == "launch") return LaunchWorld::reply({{"ok", false}, {"error", "测试中不启动"}});
    return std::nullopt;
  });
  // The first install stops before its package is unpacked until let go.
  std::mutex mutex;
  std::condition_variable let_go;
  bool go = false;
  page.state().tools.on_install_step = [&](std::string_view step) {
    if (!step.starts_with("tool/")) return;
    std::unique_lock lock(mutex);
    let_go.wait(lock, [&] { return go; });
  };
  ASSERT_TRUE(page.click(std::string(kPhoto) + "[data-action='launch']"));
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPhoto + ".tool-progress\").hidden === false"));
  ASSERT_TRUE(page.click(std::string(kPdf) + "[data-action='launch']"));
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPdf +
                            ".progress-label\").textContent === '排队中，前面还有 1 个工具'"));
  page.screenshot("second-tool-queued");
  {
    std::lock_guard lock(mutex);
    go = true;
  }
  let_go.notify_all();
  // Each launch ends with the agent's refusal, shown on its own card.
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPdf + ".tool-notice\")?.hidden === false",
                            std::chrono::seconds(30)));
  EXPECT_EQ(page.text(std::string(kPdf) + ".tool-notice .notice-text"), "测试中不启动");
  EXPECT_EQ(page.text(std::string(kPhoto) + ".tool-notice .notice-text"), "测试中不启动");
  page.state().tools.on_install_step = nullptr;
}

TEST(Launch, AnAgentThatCannotBeReachedIsExplained) {
  LaunchWorld world;
  PageWorld& page = world.page();
  SKIP_WITHOUT_COMMAND(page, "install_and_launch");
  // Once the catalogue is shown, the agent answers the launch's ping and
  // goes away with its pipe: the launch's next request finds none.
  auto leave = std::make_shared<std::atomic<bool>>(false);
  world.open([leave](const Json& request) -> std::optional<FakeAgent::Answer> {
    if (request.value("type", "") != "ping" || !*leave) return std::nullopt;
    return FakeAgent::Answer{json::Json{{"ok", true}, {"version", "1.3.54"}}.dump() + "\n", /*exit=*/true};
  });
  *leave = true;
  ASSERT_TRUE(page.click(std::string(kPhoto) + "[data-action='launch']"));
  ASSERT_TRUE(page.wait_for(std::string("document.querySelector(\"") + kPhoto + ".tool-notice\")?.hidden === false",
                            std::chrono::seconds(30)));
  EXPECT_EQ(page.text(std::string(kPhoto) + ".tool-notice .notice-text"),
            "无法连接后台授权代理，工具暂时打不开。请稍后重试；仍然不行时，请退出并重新打开Tovik Pellacor。");
  EXPECT_EQ(page.text(std::string(kPhoto) + ".tool-notice [data-action='retry']"), "重试");
  page.screenshot("agent-unreachable");
}

TEST(Launch, AnUnresponsiveToolIsOfferedARestart) {
  LaunchWorld world;
  PageWorld& page = world.page();
  SKIP_WITHOUT_COMMAND(page, "install_and_launch");
  SKIP_WITHOUT_COMMAND(page, "restart_unresponsive_tool");
  auto activations = std::make_shared<std::atomic<int>>(0);
  world.open([activations](const Json& request) -> std::optional<FakeAgent::Answer> {
    const std::string type = request.value("type", "");
    if (type == "activate_existing" && (*activations)++ == 0) {
      return LaunchWorld::reply({{"ok", false}, {"status", "unresponsive"}, {"error", "工具无响应"}});
    }
    if (type == "activate_existing")
      return LaunchWorld::reply({{"ok", true}, {"pid", nullptr}, {"status", "activated"}});
    if (type == "stop") return LaunchWorld::reply({{"ok", true}, {"stopped", true}});
    return std::nullopt;
  });
  ASSERT_TRUE(page.click(std::string(kPhoto) + "[data-action='launch']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#unresponsive-dialog') !== null", std::chrono::seconds(30)));
  EXPECT_EQ(page.text("#unresponsive-dialog .dialog-title"), "图片批量压缩 没有响应");
  EXPECT_EQ(page.text("#unresponsive-dialog .dialog-detail"), "工具无响应");
  page.screenshot("unresponsive");
  ASSERT_TRUE(page.click("#unresponsive-dialog [data-action='restart']"));
  ASSERT_TRUE(page.wait_for(
      std::string("document.querySelector(\"") + kPhoto + ".tool-notice\")?.textContent === '已切换到已经打开的工具'",
      std::chrono::seconds(30)));
  EXPECT_EQ(page.call_args("restart_unresponsive_tool"), (std::vector<Json>{Json{{"moduleId", "tool.photo"}}}));
  const auto types = world.agent().request_types();
  EXPECT_EQ(std::count(types.begin(), types.end(), "stop"), 1) << "the restart stopped the tool first";
}

}  // namespace
}  // namespace tovik::test
