// A picture of every screen at the window sizes it is shown at, with the
// platform's content filled in: each must draw, and no text may run out of
// its box. The pictures are for a person to look at.
#include <gtest/gtest.h>

#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

using json::Json;

// A long address gives the overflow check in screenshot() a wide text wherever the page shows it.
// The session and the platform's account are both made from this value and must name the same
// user.
constexpr char kUser[] = "zhang.wei.with.a.long.address@example-company.com";

// Takes the body as JSON text and scripts it for GET alone. The -1 leaves the reply standing
// however often the page asks, so a screen that loads twice during the walk gets the same content.
void answer(PageWorld& page, const std::string& target, const std::string& body) {
  page.platform().script("GET", target, FakePlatform::json_reply(200, Json::parse(body)), -1);
}

void answer_points(PageWorld& page) {
  // The points gateway posts nothing for these: GETs of its paths.
  answer(page, "/api/v1/points/summary", R"({"balance": 12880})");
  answer(page, "/api/v1/points/invitation-code", R"({"code": "TVK8K2M9"})");
  answer(page, "/api/v1/points/records", R"({"items": [
    {"amount": 500, "reason": "邀请好友注册，好友完成首次登录后发放", "created_at": "2024-05-01T08:00:00Z"},
    {"amount": -200, "reason": "兑换会员", "created_at": "2024-04-21T08:00:00Z"}]})");
}

// Has to run before open(), because the signed-in window starts loading as it opens. The attribute
// is needed because a program built for the signed-out size alone compiles this function without
// calling it.
[[maybe_unused]] void fill_platform(PageWorld& page) {
  page.platform().add_account({kUser, "secret", {{"is_admin", true}}, std::nullopt});
  Json tools = Json::array();
  // The loop below indexes this array up to 7, so its bound and the number of names must change
  // together. The seventh name is the long one that tries the width of a card.
  const char* names[] = {"图片批量压缩",
                         "视频转码助手",
                         "PDF 合并拆分",
                         "屏幕录制",
                         "音频降噪",
                         "文字识别 OCR",
                         "表格数据清洗与格式转换工具（专业版）",
                         "证件照制作"};
  for (int i = 0; i < 8; ++i) {
    // The index spreads the tools over both categories: odd ones such as tool.1 go to video, even
    // ones such as tool.2 to image.
    Json tool = {{"module_id", "tool." + std::to_string(i)},
                 {"name", names[i]},
                 {"description", "一句话介绍这个工具能做什么，最多两行，超出部分会省略显示。支持批量处理与拖放。"},
                 {"category", i % 2 ? "video" : "image"}};
    // tool.5 is left without a release, so the pictures also hold a card for a tool that has not
    // been published.
    if (i != 5)
      tool["release"] = {
          {"id", i}, {"version", "1." + std::to_string(i) + ".0"}, {"manifest", Json::object()}, {"signature", ""}};
    // Gives three runtime states side by side: tool.1 runs and is healthy, tool.2 runs but is
    // unhealthy, and the other six are stopped.
    tool["runtime_status"] = i == 1   ? Json{{"running", true}, {"healthy", true}, {"pid", 40}}
                             : i == 2 ? Json{{"running", true}, {"healthy", false}, {"pid", 41}}
                                      : Json{{"running", false}};
    tools.push_back(tool);
  }
  Json catalog = {{"categories", Json::parse(R"([{"id":"image","name":"图片"},{"id":"video","name":"视频"}])")},
                  {"featured_module_ids", Json::parse(R"(["tool.0"])")},
                  {"tools", tools}};
  // The target includes the query string, so this reply belongs to the stable channel; a request
  // for the preview channel would be another target.
  page.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, catalog), -1);
  answer(page, "/api/v1/launcher/announcements", R"({"items": [
    {"id": 1, "title": "1.4 版本更新说明：新增智能抠图，下载更稳定，修复若干问题", "content": "新增智能抠图工具。\n修复若干问题。", "published_at": "2024-05-02T10:00:00Z", "read": false},
    {"id": 2, "title": "五一期间客服安排", "content": "5月1日至5月5日客服在线时间为 10:00-18:00。", "published_at": "2024-04-28T09:00:00Z", "read": true}]})");
  answer(page, "/api/v1/launcher/community", R"({"items": [
    {"title": "官方用户交流群", "description": "与其他用户交流使用心得，获取最新活动信息。", "url": "https://community.example/group"},
    {"title": "使用教程合集", "description": "图文与视频教程，从入门到精通。", "url": "https://community.example/tutorials"}]})");
  answer(page, "/api/v1/launcher/content", R"({"disclaimer": "使用本平台工具即表示您同意遵守相关法律法规。",
    "pages": [{"key": "guide", "title": "新手指南", "body": "1. 在“工具”中找到需要的工具，点击“打开工具”。\n2. 首次打开会自动下载并安装。"},
              {"key": "faq", "title": "常见问题", "body": "问：下载很慢怎么办？\n答：请检查网络，或稍后重试。"}]})");
  answer(page, "/api/v1/feedback", R"({"items": [
    {"id": 9, "category": "bug", "content": "视频转码在大文件时卡住", "status": "replied", "reply": "已在 1.3.2 修复，请更新后再试。", "created_at": "2024-04-20T09:00:00Z"}]})");
  answer_points(page);
  // Without this answer the walk would stop at the reseller entry, which the page shows only to a
  // user the platform calls an agent.
  answer(page, "/api/v1/agent/status", R"({"is_agent": true})");
  answer(
      page, "/api/v1/agent/summary",
      R"({"customer_count": 128, "commission_points": 56000, "month_commission_points": 4200, "withdrawn_points": 30000})");
  answer(page, "/api/v1/agent/wallet", R"({"balance_points": 26000, "frozen_points": 1000})");
  // The second customer's address is much longer than the first, which puts a wide cell into the
  // table for the overflow check.
  answer(page, "/api/v1/agent/customers",
         R"({"items": [{"email": "c1@example.com", "registered_at": "2024-04-01T00:00:00Z"},
    {"email": "customer.with.a.really.long.address@example-company.com", "registered_at": "2024-04-03T00:00:00Z"}]})");
  answer(
      page, "/api/v1/agent/commissions",
      R"({"items": [{"customer_email": "c1@example.com", "points": 800, "status": "settled", "created_at": "2024-04-02T00:00:00Z"}]})");
  answer(
      page, "/api/v1/agent/withdrawals",
      R"({"items": [{"id": 1, "points": 10000, "status": "paid", "created_at": "2024-03-01T00:00:00Z", "note": "已打款到支付宝"}]})");
  answer(page, "/api/v1/agent/payout-profile", R"({"alipay_account": "zhang***@example.com", "has_qr_image": true})");
  answer(
      page, "/api/v1/agent/installer",
      R"({"url": "https://downloads.example/installers/agent-123.exe", "file_name": "TovikPellacor-Setup-agent123.exe", "version": "1.3.54"})");
  answer(page, "/api/v1/agent/download-address", R"({"url": "https://downloads.example/d/agent123"})");
}

[[maybe_unused]] void walk_every_screen(PageWorld& page) {
  // A failed ASSERT returns from this function at once, which is why it returns void. Waiting for
  // the ready state keeps the first picture from showing a half-loaded catalogue.
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'ready'"));
  page.screenshot("catalogue");
  for (const char* section : {"announcements", "community", "content", "feedback", "points"}) {
    // Names the section in a failure message, since the same lines run for all five.
    SCOPED_TRACE(section);
    ASSERT_TRUE(page.click(std::string("#nav-") + section));
    // Two conditions, because a section can be ready while a list inside it still loads. For
    // feedback, #feedback must say 'ready' and nothing below it may say 'loading'. The ?. makes a
    // section that does not exist yet count as not ready instead of raising an error.
    ASSERT_TRUE(page.wait_for(std::string("document.querySelector('#") + section +
                              "')?.dataset.state === 'ready' && !document.querySelector('#" + section +
                              " [data-state=\"loading\"]')"));
    // Opens the first announcement so that the picture includes an announcement's text as well as
    // the list.
    if (std::string(section) == "announcements") {
      ASSERT_TRUE(page.click(".ann-item[data-id='1']"));
    }
    page.screenshot(section);
  }
  // The entry appears only once the agent status has been answered, so this click waits for it,
  // unlike those on the fixed sections above.
  ASSERT_TRUE(page.click_when_shown("#nav-reseller"));
  for (const char* tab : {"overview", "customers", "commissions", "withdrawals", "payout", "promotion"}) {
    SCOPED_TRACE(tab);
    ASSERT_TRUE(page.click(std::string("#reseller-tab-") + tab));
    ASSERT_TRUE(page.wait_for("!document.querySelector('#reseller-panel .loading')"));
    // The loading mark also goes away when a request fails, so its absence alone does not show
    // that the tab got its content.
    EXPECT_FALSE(page.visible("#reseller-error"));
    page.screenshot(std::string("reseller-") + tab);
  }
  // The update entry lies in the account menu, and click() refuses a hidden element, so the menu
  // has to be opened first.
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#menu-check-update"));
  page.screenshot("update-check");
}

// This file is built for three screens (see CMakeLists.txt); each program
// pictures the windows of the sizes its screen gives: the signed-in window
// at its largest (1366x768) and smallest (884x572), the signed-out window
// clamped (1366x768) and at its full height (1920x1080).
#ifdef TOVIK_WEB_SIGNED_IN_WIDTH
TEST(EveryScreen, SignedIn) {
  PageWorld page(PageWorld::signed_in(kUser));
  fill_platform(page);
  page.open();
  // The size comes from the build's definitions for this program's screen. Waiting for it first
  // keeps the pictures from being taken while the window is still being resized.
  ASSERT_TRUE(page.wait_for_viewport({TOVIK_WEB_SIGNED_IN_WIDTH, TOVIK_WEB_SIGNED_IN_HEIGHT}));
  walk_every_screen(page);
}
#endif

#ifdef TOVIK_WEB_SIGNED_OUT_HEIGHT
// Default options leave no session, so the window opens on the sign-in form. The width is 440 at
// either screen size; only the height depends on the build.
TEST(EveryScreen, SignedOut) {
  PageWorld page;
  page.open();
  ASSERT_TRUE(page.wait_for_viewport({440, TOVIK_WEB_SIGNED_OUT_HEIGHT}));
  page.screenshot("sign-in");
  ASSERT_TRUE(page.click("#go-register"));
  page.screenshot("register");
  // The way to the reset form is on the sign-in form, so the walk goes back there before it can
  // click #go-reset.
  ASSERT_TRUE(page.click("#register-back"));
  ASSERT_TRUE(page.click("#go-reset"));
  page.screenshot("reset");
}
#endif

}  // namespace
}  // namespace tovik::test
