// The signed-in screens as a person uses them, against the fake platform's
// replies: announcements and their read marks, feedback, a reseller's
// withdrawal, the preview switch, the catalogue's cards and sign-out.
#include <gtest/gtest.h>

#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

using json::Json;

// Names both the session in signed_in() and the account in open_signed_in(); the two have to agree
// for the window to open as a user the platform knows.
constexpr char kUser[] = "li.na@example.com";

// Scripts a standing reply: -1 keeps it for all further requests. A test that needs a different
// first answer scripts that one before it without a count; it is used once, and then this one
// takes over.
void answer(PageWorld& page, const std::string& method, const std::string& target, const Json& body) {
  page.platform().script(method, target, FakePlatform::json_reply(200, body), -1);
}

// An account signed in with automatic sign-in: the window opens signed in.
void open_signed_in(PageWorld& page, bool admin = false) {
  page.platform().add_account({kUser, "secret", {{"is_admin", admin}}, std::nullopt});
  page.open();
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'"));
}

// Only sets up the session. The account behind it is added by open_signed_in(), so a test uses the
// pair: construct with these options, script the replies, then open.
PageWorld::Options signed_in() { return PageWorld::signed_in(kUser); }

// Wraps the tools in a full catalogue reply. The featured list is fixed to tool.photo, so the
// featured filter finds something only when a test includes a tool with that id.
Json catalog(const std::vector<Json>& tools) {
  Json reply = Json::object();
  reply["categories"] = Json::parse(R"([{"id":"image","name":"图片"},{"id":"office","name":"办公"}])");
  reply["featured_module_ids"] = Json::parse(R"(["tool.photo"])");
  reply["tools"] = tools;
  return reply;
}

// Builds a published tool. The category should be one of the two ids catalog() lists, image or
// office, for its filter chip to find it. A tool without a release has to be written out by hand.
Json tool(const std::string& id, const std::string& name, const std::string& category, const std::string& version) {
  return Json{{"module_id", id},
              {"name", name},
              {"description", name + "：批量处理，支持拖放。"},
              {"category", category},
              {"release", {{"id", 1}, {"version", version}, {"manifest", Json::object()}, {"signature", ""}}}};
}

// Follows three announcements: 7 is marked at the first try, 8 fails once and is retried, and 9
// was read before. The badge on the navigation entry goes from 2 to 1 to none along the way.
TEST(Announcements, OpeningAnUnreadOneMarksItRead) {
  PageWorld page(signed_in());
  answer(page, "GET", "/api/v1/launcher/announcements", Json::parse(R"({"items": [
    {"id": 7, "title": "1.4 版本更新说明", "content": "新增智能抠图。\n修复若干问题。", "published_at": "2024-05-02T10:00:00Z", "read": false},
    {"id": 8, "title": "五一期间客服安排", "content": "10:00-18:00 在线。", "published_at": "2024-04-28T09:00:00Z", "read": false},
    {"id": 9, "title": "欢迎使用", "content": "这里会发布平台公告。", "published_at": "2024-01-01T09:00:00Z", "read": true}]})"));
  // The first mark fails; the second is taken.
  page.platform().script("POST", "/api/v1/launcher/announcements/8/read",
                         FakePlatform::json_reply(500, Json{{"message", "服务器繁忙，请稍后再试"}}));
  open_signed_in(page);
  // Announcements 7 and 8 are unread and 9 is not, hence 2. The badge is there before the section
  // is opened, so the list is loaded at sign-in.
  ASSERT_TRUE(page.wait_for("document.querySelector('#nav-announcements .nav-badge')?.textContent === '2'"));

  ASSERT_TRUE(page.click("#nav-announcements"));
  ASSERT_TRUE(page.click_when_shown(".ann-item[data-id='7']"));
  // The mark travels to the platform and back, so the test waits for the item to change before it
  // reads the detail and counts the request.
  ASSERT_TRUE(page.wait_for("document.querySelector(\".ann-item[data-id='7']\").dataset.read === 'true'"));
  EXPECT_EQ(page.text(".ann-detail-title"), "1.4 版本更新说明");
  EXPECT_EQ(page.text(".ann-detail-body"), "新增智能抠图。\n修复若干问题。");
  EXPECT_TRUE(page.wait_for("document.querySelector('#nav-announcements .nav-badge')?.textContent === '1'"));
  // Exactly one request: showing the detail and updating the badge must not send the mark again.
  EXPECT_EQ(page.platform().count("POST", "/api/v1/launcher/announcements/7/read"), 1u);
  page.screenshot("announcements");

  ASSERT_TRUE(page.click(".ann-item[data-id='8']"));
  // The scripted 500 answers this first mark. The message shown is the page's own prefix followed
  // by the platform's text.
  ASSERT_TRUE(page.wait_for("document.querySelector('.ann-status .message-error') !== null"));
  EXPECT_EQ(page.text(".ann-status .message-error"), "没有标记为已读：服务器繁忙，请稍后再试");
  // The item has to stay unread after the failure; otherwise the page would claim a mark the
  // platform never took. The value is a string, since data attributes hold text.
  EXPECT_EQ(page.eval("document.querySelector(\".ann-item[data-id='8']\").dataset.read").value(), "false");
  // The 500 was scripted for one request, so the retry gets the fake platform's ordinary answer
  // and the item turns read.
  ASSERT_TRUE(page.click(".ann-status [data-action='retry']"));
  ASSERT_TRUE(page.wait_for("document.querySelector(\".ann-item[data-id='8']\").dataset.read === 'true'"));
  // With no unread item left the badge disappears instead of showing 0.
  EXPECT_FALSE(page.visible("#nav-announcements .nav-badge"));

  // A read one is shown without another mark.
  ASSERT_TRUE(page.click(".ann-item[data-id='9']"));
  EXPECT_EQ(page.text(".ann-detail-title"), "欢迎使用");
  EXPECT_EQ(page.platform().count("POST", "/api/v1/launcher/announcements/9/read"), 0u);
}

// The history has two replies in order: empty for the first load, then one item. The item can
// appear only if the page asks again after the submit, so the last checks prove the reload.
TEST(Feedback, SubmitsAndListsWhatWasSent) {
  PageWorld page(signed_in());
  page.platform().script("GET", "/api/v1/feedback", FakePlatform::json_reply(200, Json{{"items", Json::array()}}));
  answer(page, "GET", "/api/v1/feedback", Json::parse(R"({"items": [
    {"id": 3, "category": "bug", "content": "视频转码在大文件时卡住", "status": "replied", "reply": "已在 1.3.2 修复。",
     "created_at": "2024-04-20T09:00:00Z"}]})"));
  open_signed_in(page);
  ASSERT_TRUE(page.click("#nav-feedback"));
  // Waiting for the first load to end matters twice: the empty text is only shown then, and the
  // one-time empty reply is used up before the submit.
  ASSERT_TRUE(page.wait_for("document.querySelector('#feedback-history').dataset.state === 'ready'"));
  EXPECT_EQ(page.text("#feedback-history .empty"), "还没有提交过反馈");

  // Nothing written: refused in place, nothing sent.
  ASSERT_TRUE(page.click("#feedback-submit"));
  EXPECT_EQ(page.text("#feedback-form .message-error"), "请填写反馈内容");
  EXPECT_EQ(page.platform().count("POST", "/api/v1/feedback"), 0u);

  // type() is for text, so the choice is set by script. The comma expression gives eval() a plain
  // true to return; ASSERT_TRUE on the result checks that the script ran without an error.
  ASSERT_TRUE(page.eval("(document.querySelector('#feedback-category').value = 'bug', true)"));
  ASSERT_TRUE(page.type("#feedback-content", "视频转码在大文件时卡住"));
  ASSERT_TRUE(page.type("#feedback-contact", "QQ 12345"));
  ASSERT_TRUE(page.click("#feedback-submit"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#feedback-form .message-success') !== null"));
  EXPECT_EQ(page.text("#feedback-form .message-success"), "感谢反馈，我们会尽快处理");
  // The text is cleared only after success; the next test checks that a refused submit keeps it.
  EXPECT_EQ(page.eval("document.querySelector('#feedback-content').value").value(), "");

  json::Json sent;
  // Takes the body of the last matching request from the journal. If none was sent, the value
  // stays null and the comparison below fails.
  for (const auto& e : page.platform().journal()) {
    if (e.method == "POST" && e.target == "/api/v1/feedback") sent = Json::parse(e.body);
  }
  // Compared as parsed JSON, so the order of the keys does not matter, but an extra or missing
  // field fails the test.
  EXPECT_EQ(sent, Json::parse(R"({"category":"bug","contact":"QQ 12345","content":"视频转码在大文件时卡住"})"));
  ASSERT_TRUE(page.wait_for("document.querySelectorAll('#feedback-history .feedback-item').length === 1"));
  EXPECT_EQ(page.text("#feedback-history .feedback-reply"), "回复：已在 1.3.2 修复。");
  page.screenshot("feedback");
}

// The single 429 stands for a platform that refuses the submit. The page must give the platform's
// reason and leave the text in the field, so that the user can send it again without retyping.
TEST(Feedback, AFailedSubmitKeepsTheTextAndSaysWhy) {
  PageWorld page(signed_in());
  page.platform().script("POST", "/api/v1/feedback",
                         FakePlatform::json_reply(429, Json{{"message", "提交太频繁，请稍后再试"}}));
  open_signed_in(page);
  ASSERT_TRUE(page.click("#nav-feedback"));
  ASSERT_TRUE(page.type("#feedback-content", "希望支持暗色主题"));
  ASSERT_TRUE(page.click("#feedback-submit"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#feedback-form .message-error') !== null"));
  EXPECT_EQ(page.text("#feedback-form .message-error"), "反馈没有提交：提交太频繁，请稍后再试");
  EXPECT_EQ(page.eval("document.querySelector('#feedback-content').value").value(), "希望支持暗色主题");
}

// The wallet and the withdrawal list each have a first reply and a later one. The later figures
// show only if the page loads both again after the request: the balance falls from 5000 to 3800
// and the frozen points rise from 1000 to 2200, both by the 1200 withdrawn.
TEST(Reseller, CreatesAWithdrawalWithTheAccountPassword) {
  PageWorld page(signed_in());
  answer(page, "GET", "/api/v1/agent/status", {{"is_agent", true}});
  answer(page, "GET", "/api/v1/agent/summary",
         {{"customer_count", 128},
          {"commission_points", 56000},
          {"month_commission_points", 4200},
          {"withdrawn_points", 30000}});
  // Used once, for the wallet's first load. The standing reply on the same target must be scripted
  // after it, since replies are taken in order.
  page.platform().script("GET", "/api/v1/agent/wallet",
                         FakePlatform::json_reply(200, Json{{"balance_points", 5000}, {"frozen_points", 1000}}));
  answer(page, "GET", "/api/v1/agent/wallet", {{"balance_points", 3800}, {"frozen_points", 2200}});
  answer(page, "GET", "/api/v1/agent/customers",
         Json::parse(R"({"items": [{"email": "c1@example.com", "registered_at": "2024-04-01T00:00:00Z"}]})"));
  answer(page, "GET", "/api/v1/agent/commissions", {{"items", Json::array()}});
  answer(page, "GET", "/api/v1/agent/payout-profile",
         {{"alipay_account", "li***@example.com"}, {"has_qr_image", false}});
  page.platform().script("GET", "/api/v1/agent/withdrawals",
                         FakePlatform::json_reply(200, Json{{"items", Json::array()}}));
  answer(page, "GET", "/api/v1/agent/withdrawals", Json::parse(R"({"items": [
    {"id": 1, "points": 1200, "status": "pending", "created_at": "2024-05-03T08:00:00Z", "note": ""}]})"));
  page.platform().script("POST", "/api/v1/agent/withdrawals", FakePlatform::json_reply(200, Json{{"ok", true}}));
  open_signed_in(page);

  ASSERT_TRUE(page.click_when_shown("#nav-reseller")) << "the platform says this user is a reseller";
  // The balance arrives with its own request, so the test waits for it. The page groups digits,
  // turning 5000 into '5,000'.
  ASSERT_TRUE(page.wait_for("document.querySelector('#wallet-balance')?.textContent === '5,000'"));
  EXPECT_EQ(page.text("#summary-customers"), "128");
  page.screenshot("reseller-overview");

  ASSERT_TRUE(page.click("#reseller-tab-withdrawals"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#withdraw-form') !== null"));
  // More than the wallet holds, and no password: refused in place.
  ASSERT_TRUE(page.type("#withdraw-points", "6000"));
  ASSERT_TRUE(page.click("#withdraw-submit"));
  // 6000 is exactly balance plus frozen points, so this also checks that the limit is the balance
  // alone.
  EXPECT_EQ(page.text("#withdraw-form .message-error"), "可提现积分只有 5,000");
  // type() replaces what the field held: 6000 gives way to 1200, as the body checked below
  // confirms. The amount now passes and the missing password is the next reason to refuse.
  ASSERT_TRUE(page.type("#withdraw-points", "1200"));
  ASSERT_TRUE(page.click("#withdraw-submit"));
  EXPECT_EQ(page.text("#withdraw-form .message-error"), "请填写登录密码");
  // Both refusals came from the page itself; no request may leave before the form is complete.
  EXPECT_EQ(page.platform().count("POST", "/api/v1/agent/withdrawals"), 0u);

  // The same password open_signed_in() gave the account.
  ASSERT_TRUE(page.type("#withdraw-password", "secret"));
  ASSERT_TRUE(page.click("#withdraw-submit"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#withdraw-form .message-success') !== null"));
  EXPECT_EQ(page.text("#withdraw-form .message-success"), "已申请提现 1,200 积分，请等待审核");
  json::Json sent;
  for (const auto& e : page.platform().journal()) {
    if (e.method == "POST" && e.target == "/api/v1/agent/withdrawals") sent = Json::parse(e.body);
  }
  // The points must go out as the number 1200, not as the text typed into the field; a string
  // would not compare equal.
  EXPECT_EQ(sent, Json::parse(R"({"password":"secret","points":1200})"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#withdrawal-list tbody')?.rows.length === 1"));
  EXPECT_EQ(page.text("#withdrawal-list tbody td:nth-child(3)"), "待审核");
  // 3,800 comes from the wallet's second reply, so this waits for the reload rather than for a
  // subtraction made in the page.
  ASSERT_TRUE(page.wait_for("document.querySelector('#withdraw-available').textContent === '可提现积分：3,800'"));
  EXPECT_EQ(page.eval("document.querySelector('#withdraw-password').value").value(), "") << "the password is not kept";
  page.screenshot("reseller-withdrawal");
}

// Showing that something does not appear needs a point in time after which it would have. The test
// therefore waits for the status request first and then for a later screen before it looks for the
// entry.
TEST(Reseller, IsHiddenFromOtherUsers) {
  PageWorld page(signed_in());
  answer(page, "GET", "/api/v1/agent/status", {{"is_agent", false}});
  open_signed_in(page);
  ASSERT_TRUE(page.until([&] { return page.platform().count("GET", "/api/v1/agent/status") == 1; }));
  // A screen loaded after the status was answered: its answer has reached
  // the page by then.
  ASSERT_TRUE(page.click("#nav-points"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#points-records')?.dataset.state !== 'loading'"));
  EXPECT_FALSE(page.visible("#nav-reseller"));
}

// Turns the preview on as an administrator, loses the rights on the platform, turns it off, and
// tries again. The page signed in with the rights, so the refusal shows that they are checked anew
// when the switch is turned on.
TEST(Preview, TheSwitchIsRefusedForAUserNoLongerAdministrator) {
  PageWorld page(signed_in());
  // The two channels differ only in the version, which is how the test tells which catalogue the
  // card was drawn from.
  answer(page, "GET", "/api/v1/catalog?channel=stable",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0")}));
  answer(page, "GET", "/api/v1/catalog?channel=preview",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.1.0-beta")}));
  open_signed_in(page, /*admin=*/true);
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#preview-switch"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('#preview-badge').hidden"));
  // The badge alone shows only that the switch was accepted. The beta version on the card shows
  // that the preview catalogue was loaded and drawn too.
  ASSERT_TRUE(page.wait_for(
      "document.querySelector(\"[data-module-id='tool.photo'] .tool-version\")?.textContent === 'v1.1.0-beta'"));
  EXPECT_EQ(page.platform().count("GET", "/api/v1/catalog?channel=preview"), 1u);

  // The platform took the rights away meanwhile.
  page.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
  ASSERT_TRUE(page.click("#preview-switch"));  // off: needs no rights
  ASSERT_TRUE(page.wait_for("document.querySelector('#preview-badge').hidden"));
  // The switch is disabled while a change is in progress, and click() refuses a disabled element,
  // so the next click has to wait for it.
  ASSERT_TRUE(page.wait_for("!document.querySelector('#preview-switch').disabled"));
  ASSERT_TRUE(page.click("#preview-switch"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#account-menu .message-error') !== null"));
  EXPECT_EQ(page.text("#account-menu .message-error"), "只有管理员可以使用预览版本");
  // The click itself ticks the box, so after the refusal the page has to put it back; otherwise
  // the switch would disagree with the channel in use.
  EXPECT_EQ(page.eval("document.querySelector('#preview-switch').checked").value(), false);
  EXPECT_FALSE(page.visible("#preview-badge"));
  page.screenshot("preview-refused");
}

// A switch of the channel while the catalogue still loads: what that load
// brings is of the old channel, and the new one follows it.
TEST(Preview, SwitchedWhileTheCatalogueLoadsShowsThePreviewTools) {
  PageWorld page(signed_in());
  FakePlatform::Reply slow =
      FakePlatform::json_reply(200, catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0")}));
  // Three seconds leave time to open the menu and use the switch while the first catalogue is
  // still on its way. The check of the 'loading' state below confirms that the timing held.
  slow.delay = 3s;
  page.platform().script("GET", "/api/v1/catalog?channel=stable", slow);
  answer(page, "GET", "/api/v1/catalog?channel=preview",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.1.0-beta")}));
  open_signed_in(page, /*admin=*/true);
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#preview-switch"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('#preview-badge').hidden"));
  EXPECT_EQ(page.eval("document.querySelector('#catalog').dataset.state").value(), "loading")
      << "the switch came after the first load was over: this test shows nothing";
  ASSERT_TRUE(page.wait_for(
      "document.querySelector(\"[data-module-id='tool.photo'] .tool-version\")?.textContent === 'v1.1.0-beta'"));
  // The preview catalogue must be fetched once, although both the switch and the end of the stable
  // load could start a load.
  EXPECT_EQ(page.platform().count("GET", "/api/v1/catalog?channel=preview"), 1u);
}

// Four tools, two in each category and one of them featured, give each filter its own count. The
// last tool has no release, so its card must say so and its launch button must be disabled.
TEST(Catalogue, ShowsEachToolAndFiltersThem) {
  PageWorld page(signed_in());
  Json running = tool("tool.video", "视频转码助手", "image", "2.3.1");
  answer(
      page, "GET", "/api/v1/catalog?channel=stable",
      catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0"), running,
               tool("tool.pdf", "PDF 合并拆分", "office", "1.2.0"),
               Json{{"module_id", "tool.soon"}, {"name", "即将上线"}, {"description", ""}, {"category", "office"}}}));
  open_signed_in(page);
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'ready'"));
  EXPECT_EQ(page.text("#catalog-count"), "共 4 个");
  EXPECT_EQ(page.text("[data-module-id='tool.photo'] .tool-name"), "图片批量压缩");
  EXPECT_EQ(page.text("[data-module-id='tool.photo'] .tool-version"), "v1.0.0");
  EXPECT_EQ(page.text("[data-module-id='tool.soon'] .tool-version"), "暂未发布");
  EXPECT_EQ(
      page.eval("document.querySelector(\"[data-module-id='tool.soon'] [data-action='launch']\").disabled").value(),
      true);
  page.screenshot("catalogue");

  ASSERT_TRUE(page.click(".chip[data-category='office']"));
  // Office holds tool.pdf and tool.soon, hence 2. The total of 4 stays in the text while a filter
  // is on.
  EXPECT_EQ(page.text("#catalog-count"), "找到 2 个，共 4 个");
  EXPECT_FALSE(page.visible("[data-module-id='tool.photo']"));
  // Featured is not a category of the tools but the list in the reply, which names tool.photo
  // alone.
  ASSERT_TRUE(page.click(".chip[data-category='featured']"));
  EXPECT_EQ(page.text("#catalog-count"), "找到 1 个，共 4 个");
  // Back to all tools first: tool.pdf is not featured, so a search within the featured ones could
  // not find it.
  ASSERT_TRUE(page.click(".chip[data-category='all']"));
  // The search ignores case: the lower-case text finds the tool named with capitals.
  ASSERT_TRUE(page.type("#catalog-search", "pdf"));
  EXPECT_EQ(page.text("#catalog-count"), "找到 1 个，共 4 个");
  EXPECT_TRUE(page.visible("[data-module-id='tool.pdf']"));
  ASSERT_TRUE(page.type("#catalog-search", "不存在的工具"));
  EXPECT_EQ(page.text("#catalog .page-state .empty"), "没有找到符合条件的工具");
}

// The first request gets the 503 and later ones the catalogue, so only a second request, made by
// the retry button, can bring the card.
TEST(Catalogue, AFailedLoadSaysWhyAndLoadsAgain) {
  PageWorld page(signed_in());
  page.platform().script("GET", "/api/v1/catalog?channel=stable",
                         FakePlatform::json_reply(503, Json{{"message", "平台维护中"}}));
  answer(page, "GET", "/api/v1/catalog?channel=stable",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0")}));
  open_signed_in(page);
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'error'"));
  // The page puts its own words before the platform's message, so the user learns both what failed
  // and why.
  EXPECT_EQ(page.text("#catalog-error"), "工具列表加载失败：平台维护中");
  page.screenshot("catalogue-failed");
  ASSERT_TRUE(page.click("#catalog-retry"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'ready'"));
  EXPECT_TRUE(page.visible("[data-module-id='tool.photo']"));
}

// The card follows the launch's progress events as the program emits them,
// and clears on "complete" and "failed".
TEST(Catalogue, CardsShowTheLaunchProgress) {
  PageWorld page(signed_in());
  answer(page, "GET", "/api/v1/catalog?channel=stable",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0"),
                  tool("tool.pdf", "PDF 合并拆分", "office", "1.2.0")}));
  open_signed_in(page);
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'ready'"));
  // Builds a complete progress event with zeros as defaults, and the given fields replace them. A
  // call names only what matters for its phase.
  auto progress = [](const std::string& id, const std::string& phase, Json fields) {
    Json p = {{"module_id", id},         {"downloaded", 0},     {"total", 0},
              {"bytes_per_second", 0},   {"eta_seconds", 0},    {"phase", phase},
              {"resource_type", "tool"}, {"resource_name", ""}, {"resource_index", 0},
              {"resource_total", 0},     {"queue_position", 0}};
    // An empty {} argument need not arrive as a JSON object, and update() needs one, so anything
    // else leaves the defaults as they are.
    if (fields.is_object()) p.update(fields);
    return p;
  };
  const std::string photo = "[data-module-id='tool.photo'] ";
  const std::string pdf = "[data-module-id='tool.pdf'] ";

  page.emit("tool-download-progress", progress("tool.photo", "queued", {{"resource_type", "queue"}}));
  page.emit("tool-download-progress",
            progress("tool.pdf", "queued", {{"resource_type", "queue"}, {"queue_position", 1}}));
  // Waits on the card whose event was emitted last; the event for tool.photo went out before it.
  ASSERT_TRUE(page.wait_for("!document.querySelector(\"" + pdf + ".tool-progress\").hidden"));
  // The position counts the tools ahead: 1 gives the text with a number, while 0 means the tool is
  // next and shows as about to start.
  EXPECT_EQ(page.text(pdf + ".progress-label"), "排队中，前面还有 1 个工具");
  EXPECT_EQ(page.text(photo + ".progress-label"), "准备开始…");

  page.emit("tool-download-progress", progress("tool.photo", "download",
                                               {{"resource_type", "component"},
                                                {"resource_name", "dotnet-desktop-8"},
                                                {"resource_index", 1},
                                                {"resource_total", 2},
                                                {"downloaded", 3145728},
                                                {"total", 10485760},
                                                {"bytes_per_second", 1048576},
                                                {"eta_seconds", 7}}));
  // 3145728 of 10485760 bytes is 30%. The same numbers give the detail line: 3.0 MB of 10.0 MB at
  // 1048576 bytes a second leaves 7340032 bytes, which is 7 seconds.
  ASSERT_TRUE(page.wait_for("document.querySelector(\"" + photo + ".progress-percent\").textContent === '30%'"));
  EXPECT_EQ(page.text(photo + ".progress-label"), "正在下载组件 dotnet-desktop-8（1/2）");
  EXPECT_EQ(page.text(photo + ".progress-detail"), "3.0 MB / 10.0 MB · 1.0 MB/s · 剩余 7 秒");
  page.screenshot("launch-progress");

  // The two events go out back to back, so the text for verify may be gone before a check could
  // see it. Only the install label is waited for.
  for (const char* phase : {"verify", "install"}) {
    page.emit("tool-download-progress", progress("tool.photo", phase, {{"downloaded", 5242880}, {"total", 5242880}}));
  }
  ASSERT_TRUE(page.wait_for("document.querySelector(\"" + photo + ".progress-label\").textContent === '正在安装工具'"));
  page.emit("tool-download-progress", progress("tool.photo", "launch", {{"downloaded", 1}, {"total", 1}}));
  ASSERT_TRUE(
      page.wait_for("document.querySelector(\"" + photo + ".progress-label\").textContent === '正在启动工具…'"));
  page.emit("tool-download-progress", progress("tool.photo", "complete", {{"downloaded", 1}, {"total", 1}}));
  page.emit("tool-download-progress", progress("tool.pdf", "queued", {{"resource_type", "queue"}}));
  ASSERT_TRUE(page.wait_for("document.querySelector(\"" + photo + ".tool-progress\").hidden"));
  EXPECT_EQ(page.text(pdf + ".progress-label"), "准备开始…") << "the next tool moved up";
  // A failed launch must clear the card just as a completed one does, or the progress box would
  // stay on a tool that is no longer starting.
  page.emit("tool-download-progress", progress("tool.pdf", "failed", {}));
  ASSERT_TRUE(page.wait_for("document.querySelector(\"" + pdf + ".tool-progress\").hidden"));
}

// Events that come faster than the card redraws its counts end with the
// last one drawn, even when no other event follows it.
TEST(Catalogue, TheCardEndsShowingTheLastOfQuickEvents) {
  PageWorld page(signed_in());
  answer(page, "GET", "/api/v1/catalog?channel=stable",
         catalog({tool("tool.photo", "图片批量压缩", "image", "1.0.0")}));
  open_signed_in(page);
  ASSERT_TRUE(page.wait_for("document.querySelector('#catalog').dataset.state === 'ready'"));
  // Takes the amount in MiB; shifting by 20 multiplies by 1048576, so 8 becomes 8388608 bytes of a
  // total of 10485760. Speed and remaining time are 0, so the detail line shows the two sizes
  // alone.
  auto download = [](uint64_t mib) {
    return Json{{"module_id", "tool.photo"}, {"downloaded", mib << 20}, {"total", 10 << 20},
                {"bytes_per_second", 0},     {"eta_seconds", 0},        {"phase", "download"},
                {"resource_type", "tool"},   {"resource_name", ""},     {"resource_index", 0},
                {"resource_total", 0},       {"queue_position", 0}};
  };
  const std::string photo = "[data-module-id='tool.photo'] ";
  // Each event reaches the page and is drawn in a frame of its own,
  // sooner than the counts are due to be rewritten.
  for (uint64_t mib : {1, 5, 8}) {
    page.emit("tool-download-progress", download(mib));
    // A callback for an animation frame runs before that frame is drawn. Waiting for a second one
    // means the first frame is over, so each event has been handled before the next is sent.
    // eval() awaits the promise.
    ASSERT_TRUE(
        page.eval("new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(() => done(true))))"));
  }
  // No event follows the third, so the page must redraw by itself. If it dropped events that come
  // too soon, the card would stay at an earlier amount such as 1.0 MB and this wait would time
  // out.
  EXPECT_TRUE(
      page.wait_for("document.querySelector(\"" + photo + ".progress-detail\").textContent === '8.0 MB / 10.0 MB'"));
  EXPECT_EQ(page.text(photo + ".progress-percent"), "80%");
  // The attribute is text, so it is compared with the string "80" and not with the number.
  EXPECT_EQ(page.eval("document.querySelector(\"" + photo + ".progress-bar\").getAttribute('aria-valuenow')").value(),
            Json("80"));
}

// Checks the sign-out in four places: the page's phase, the window's size, the platform's logout
// request and the session in the program's state.
TEST(SignOut, ReturnsToTheSignInWindow) {
  PageWorld page(signed_in());
  open_signed_in(page);
  // The signed-in size is confirmed first, so that the later wait for 440 by 688 shows a real
  // change of the window.
  ASSERT_TRUE(page.wait_for_viewport({980, 680}));
  ASSERT_TRUE(page.click("#account-button"));
  // The version is filled in after the menu opens, so the picture waits for it.
  ASSERT_TRUE(page.wait_for("document.querySelector('#desktop-version')?.textContent === '版本 1.3.54'"));
  page.screenshot("account-menu");
  ASSERT_TRUE(page.click("#menu-sign-out"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-out'"));
  EXPECT_TRUE(page.wait_for_viewport({440, 688}));
  EXPECT_EQ(page.platform().count("POST", "/api/v1/auth/logout"), 1u);
  // Looks at the program's own state: a page that shows the sign-in form does not prove that the
  // session behind it is gone.
  EXPECT_FALSE(page.state().session.current.copy().has_value());
}

}  // namespace
}  // namespace tovik::test
