/*
 * Runs the catalogue, preview, points, feedback, content, reseller and branding commands by name
 * through the world's dispatcher. A command's arguments are checked first, then the session where
 * it needs one, and only then is a request sent; the tests tell these stages apart by the returned
 * text and by an empty journal. Expected texts are compact JSON with sorted keys. The catalogue
 * and preview tests also follow preferences.json and the reply cache. The branding tests need
 * HTTPS and a window that records icons, so they share a fixture.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>

#include <mutex>
#include <optional>
#include <tuple>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/services/content.h"
#include "desktop/services/icon.h"
#include "desktop/services/preferences.h"
#include "net/http_client.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/expect.h"
#include "tests/support/png_fixture.h"

namespace tovik::desktop {
namespace {

using test::FakePlatform;
using test::make_png;
using test::write_file;

// A named function for EXPECT_PRED2, which prints both strings when the check fails.
bool begins(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

// Records icon changes; its other operations succeed without a trace. It is separate from the
// recorder in namespace test, which logs every operation but is not locked.
class RecordingWindow : public WindowOps {
 public:
  Status set_icon(std::string_view label, const RgbaImage& image) override {
    // The lock allows an icon to be set on another thread than the one that counts the entries.
    std::lock_guard lock(mutex);
    icons.push_back({std::string(label), image.width});
    return {};
  }
  // Succeeds with an empty optional, which means no monitor is known, as opposed to a failed
  // query.
  Result<std::optional<Monitor>> current_monitor(std::string_view) override { return std::optional<Monitor>(); }
  Status set_min_size(std::string_view, uint32_t, uint32_t) override { return {}; }
  Status set_resizable(std::string_view, bool) override { return {}; }
  Status set_size(std::string_view, uint32_t, uint32_t) override { return {}; }
  Status center(std::string_view) override { return {}; }
  Status unminimize(std::string_view) override { return {}; }
  Status show(std::string_view) override { return {}; }
  Status set_focus(std::string_view) override { return {}; }
  std::mutex mutex;
  // Label and image width in order of arrival. Code outside the class must hold the mutex to read
  // it.
  std::vector<std::pair<std::string, uint32_t>> icons;
};

// Tool b carries an extra member so that the tests can see unknown fields pass through.
const Json kCatalog = {{"categories", Json::array()},
                       {"featured_module_ids", Json::array({"a"})},
                       {"tools", Json::array({Json{{"module_id", "a"}}, Json{{"module_id", "b"}, {"extra", 1}}})}};

TEST(Catalog, StableFetchedMergedAndCached) {
  test::PlatformWorld world;
  world.sign_in();
  // The count of -1 keeps the reply available, since this test fetches the catalogue twice.
  world.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, kCatalog), -1);
  const std::string expected =
      R"({"categories":[],"featured_module_ids":["a"],"tools":[{"module_id":"a","runtime_status":{"running":false}},{"extra":1,"module_id":"b","runtime_status":{"running":false}}]})";
  EXPECT_EQ(world.text("catalog"), expected);
  auto cache = world.state().catalog.replies.copy();
  ASSERT_EQ(cache.size(), 1u);
  // The cache is keyed by path and query, so the channels have separate entries, and it holds the
  // value after the running status was merged in.
  EXPECT_EQ(json::write(cache.at("/api/v1/catalog?channel=stable")), expected);
  // Never answered from the cache: a second call fetches again.
  world.text("catalog");
  EXPECT_EQ(world.platform().count("GET", "/api/v1/catalog?channel=stable"), 2u);
}

TEST(Catalog, InjectedRunningStatus) {
  test::PlatformWorld world;
  world.sign_in();
  std::string seen_server;
  // The hook edits the catalogue in place before it is answered. It writes to a local variable by
  // reference, so it is replaced further down and must not be called after this test ends.
  world.state().neighbours.merge_runtime_status = [&](const std::string& server, Json& value) {
    seen_server = server;
    for (Json& tool : value["tools"]) {
      tool["runtime_status"] = tool["module_id"] == "a"
                                   ? Json{{"module_id", "a"}, {"pid", 42}, {"healthy", true}, {"running", true}}
                                   : Json{{"running", false}};
    }
  };
  world.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, kCatalog));
  auto answer = json::parse(world.text("catalog"));
  ASSERT_TRUE(answer);
  // The hook is given the platform's base address, not the address of the catalogue request.
  EXPECT_EQ(seen_server, world.platform().base_url());
  // The outer parentheses are needed: without them the macro would take the commas inside the
  // braces as argument separators.
  EXPECT_EQ((*answer)["tools"][0]["runtime_status"],
            (Json{{"healthy", true}, {"module_id", "a"}, {"pid", 42}, {"running", true}}));
  EXPECT_EQ((*answer)["tools"][1]["runtime_status"], (Json{{"running", false}}));

  // A catalogue without a tools array passes unchanged.
  world.state().neighbours.merge_runtime_status = test::mark_nothing_running;
  world.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, {{"tools", "none"}}));
  EXPECT_EQ(world.text("catalog"), R"({"tools":"none"})");
}

TEST(Catalog, PreviewFailureFallsBackToStable) {
  test::PlatformWorld world;
  world.sign_in();
  write_file(world / "preferences.json", R"({"preview_enabled":true,"auto_login":false})");
  // Planted so that the test can see whether a failed preview fetch overwrites or drops the older
  // reply.
  world.state().catalog.replies.set({{"/api/v1/catalog?channel=preview", Json("old preview")}});
  world.platform().script("GET", "/api/v1/catalog?channel=preview",
                          FakePlatform::json_reply(403, {{"code", "FORBIDDEN"}}));
  world.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(200, kCatalog));
  EXPECT_PRED2(begins, world.text("catalog"), R"({"categories":[],)");
  const Preferences p = load_preferences(world.state().config_dir);
  // The fallback switches preview off in the file, while auto_login keeps its false: saving one
  // setting must carry the others over.
  EXPECT_FALSE(p.preview_enabled);
  EXPECT_FALSE(p.auto_login);
  auto cache = world.state().catalog.replies.copy();
  // Two entries: the planted preview reply and the stable one just fetched.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_EQ(cache.at("/api/v1/catalog?channel=preview"), Json("old preview"));

  // Both fail: the stable fetch's error, and preview stays off.
  write_file(world / "preferences.json", R"({"preview_enabled":true})");
  world.platform().script("GET", "/api/v1/catalog?channel=preview", FakePlatform::json_reply(500, {{"code", "P"}}));
  world.platform().script("GET", "/api/v1/catalog?channel=stable", FakePlatform::json_reply(500, {{"code", "S"}}));
  // Codes P and S differ so that the text shows which failure is reported.
  EXPECT_EQ(world.text("catalog"), R"({"code":"S"})");
  EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);

  // Signed out with preview on: preview off, stable tried, the sign-in text.
  world.state().session.current.set(std::nullopt);
  // The previous round switched preview off, so the file has to be written again for the preview
  // path to be taken.
  write_file(world / "preferences.json", R"({"preview_enabled":true})");
  EXPECT_EQ(world.text("catalog"), "请先登录Tovik Pellacor");
  EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);
}

// The order under test is preview request, save, stable request. When the save fails, the command
// ends there with the error of the write.
TEST(Catalog, FailedSaveSendsNoStableRequest) {
  test::PlatformWorld world;
  world.sign_in();
  write_file(world / "preferences.json", R"({"preview_enabled":true})");
  world.platform().script("GET", "/api/v1/catalog?channel=preview",
                          FakePlatform::json_reply(403, {{"code", "FORBIDDEN"}}));
  // A file-size limit makes the preferences write fail, also for root.
  signal(SIGXFSZ, SIG_IGN);
  // The old limits are kept for restoring. Only the soft limit is lowered, as a process without
  // privileges may raise it again up to the hard limit.
  rlimit old{};
  getrlimit(RLIMIT_FSIZE, &old);
  rlimit tiny = old;
  // Four bytes are fewer than any preferences text needs. With SIGXFSZ ignored, the write returns
  // an error instead of the signal ending the process.
  tiny.rlim_cur = 4;
  setrlimit(RLIMIT_FSIZE, &tiny);
  const std::string text = world.text("catalog");
  // Restored before the first check, because test output that goes to a file would run into the
  // same limit.
  setrlimit(RLIMIT_FSIZE, &old);
  // The write goes to a temporary file whose name continues after this prefix, so only the
  // beginning can be compared.
  EXPECT_PRED2(begins, text, "write " + world.state().config_dir.string() + "/.preferences.json.");
  EXPECT_EQ(world.platform().count("GET", "/api/v1/catalog?channel=stable"), 0u);
  // The original file still says true: the failed write touched only the temporary one.
  EXPECT_TRUE(load_preferences(world.state().config_dir).preview_enabled);
}

TEST(PreviewMode, AdminsOnly) {
  test::PlatformWorld world;
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", true}}), "请先登录Tovik Pellacor");
  // Nobody is signed in, yet the text is about the argument, which shows that arguments are
  // checked before the session.
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", "true"}}),
            "invalid args `enabled` for command `set_preview_mode`: invalid type: string, expected a boolean");
  // Neither refused call may leave a file behind; the successful switch-off below creates it.
  EXPECT_FALSE(std::filesystem::exists(world / "preferences.json"));
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", false}}), "null");  // signed out is fine
  EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);
  EXPECT_TRUE(std::filesystem::exists(world / "preferences.json"));

  world.sign_in();
  // Only a JSON true makes an administrator. The text "true", the number 1 and null are refused
  // just like false, and a missing flag is refused after the loop.
  for (Json is_admin : {Json("true"), Json(1), Json(nullptr), Json(false)}) {
    SCOPED_TRACE(is_admin.dump());
    world.platform().script("GET", "/api/v1/auth/me",
                            FakePlatform::json_reply(200, {{"user", {{"is_admin", is_admin}}}}));
    EXPECT_EQ(world.text("set_preview_mode", {{"enabled", true}}), "只有管理员可以使用预览版本");
    EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);
  }
  world.platform().script("GET", "/api/v1/auth/me", FakePlatform::json_reply(200, {{"user", Json::object()}}));
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", true}}), "只有管理员可以使用预览版本");
  // This account carries is_admin true on the platform, so no scripted reply is needed.
  world.sign_in("admin@mail.com");
  EXPECT_EQ(world.text("set_preview_mode", {{"enabled", true}}), "null");
  EXPECT_TRUE(load_preferences(world.state().config_dir).preview_enabled);
  // Switching the mode stores no catalogue reply by itself.
  EXPECT_TRUE(world.state().catalog.replies.copy().empty());
}

// Checks the path rule on its own, without a world, so no request is involved.
TEST(PointsRequest, PathRules) {
  struct Case {
    std::string path;
    bool accepted;
  };
  // The path must begin with exactly /api/v1/points/, slash and lower case included. Two dots in a
  // row are refused even inside a name, and %2e counts as a dot in either case: .%2e is refused,
  // while %2e/x and %2ex%2e have no two dots side by side and pass. Backslashes and the control
  // bytes listed are refused; a space, a tilde and non-ASCII text are accepted.
  const Case cases[] = {
      {"/api/v1/points/", true},
      {"/api/v1/points/password?x=1&y=a.b", true},
      {"/api/v1/points/a.b/c", true},
      {"/api/v1/points", false},
      {"/api/v1/points/../agent/wallet", false},
      {"/api/v1/points/a..b", false},
      {"/api/v1/points\\..\\agent", false},
      {"/api/v1/points/a\\b", false},
      {"/api/v1/agent/wallet", false},
      {"/API/v1/points/x", false},
      {"/api/v1/points/%2e%2e/agent/wallet", false},
      {"/api/v1/points/%2E%2e/agent/wallet", false},
      {"/api/v1/points/.%2e/agent", false},
      {"/api/v1/points/%2e./agent", false},
      {"/api/v1/points/%2e/x", true},
      {"/api/v1/points/%2ex%2e", true},
      {"", false},
      // a control byte would cut the address short or split the request
      {std::string("/api/v1/points/profile\0/password", 32), false},
      {"/api/v1/points/a\r\nX-Injected: 1", false},
      {"/api/v1/points/a\tb", false},
      {"/api/v1/points/a\x1f", false},
      {"/api/v1/points/a\x7f", false},
      {"/api/v1/points/中 x~", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Every refusal has the same text, so the trace of the path is what identifies a failing row.
    EXPECT_EQ(test::message_of(check_points_path(c.path)), c.accepted ? "<ok>" : "Invalid points endpoint");
  }
}

TEST(PointsRequest, MethodFollowsThePayload) {
  test::PlatformWorld world;
  world.sign_in();
  EXPECT_EQ(world.text("points_request", {{"path", "/api/v1/points/../x"}}), "Invalid points endpoint");
  // The length is given because a literal alone would end at the zero byte: 15 for the prefix, 7
  // for profile, 1 for the zero and 9 for /password make 32.
  EXPECT_EQ(world.text("points_request",
                       {{"path", std::string("/api/v1/points/profile\0/password", 32)}, {"payload", Json::object()}}),
            "Invalid points endpoint");
  EXPECT_EQ(world.text("points_request", {{"path", 5}}),
            "invalid args `path` for command `points_request`: invalid type: integer `5`, expected a string");
  EXPECT_TRUE(world.platform().journal().empty());
  // The method depends on the payload: absent or null gives a GET without a body, and any other
  // value, even an empty object, gives a POST. The three calls cover these cases in that order.
  world.text("points_request", {{"path", "/api/v1/points/"}});
  world.text("points_request", {{"path", "/api/v1/points/me?x=1"}, {"payload", nullptr}});
  world.text("points_request", {{"path", "/api/v1/points/password"}, {"payload", Json::object()}});
  auto j = world.platform().journal();
  ASSERT_EQ(j.size(), 3u);
  // The expected text ends in a space because the body after the separator is empty.
  EXPECT_EQ(j[0].method + " " + j[0].target + " " + j[0].body, "GET /api/v1/points/ ");
  EXPECT_EQ(j[1].method + " " + j[1].target + " " + j[1].body, "GET /api/v1/points/me?x=1 ");
  EXPECT_EQ(j[2].method + " " + j[2].target + " " + j[2].body, "POST /api/v1/points/password {}");
}

TEST(Feedback, Commands) {
  test::PlatformWorld world;
  EXPECT_EQ(world.text("my_feedback"), "请先登录Tovik Pellacor");
  world.sign_in();
  // The key is required here, unlike the payload of points_request.
  EXPECT_EQ(world.text("submit_feedback", Json::object()),
            "invalid args `payload` for command `submit_feedback`: missing required key `payload`");
  // A null payload is present, so it is accepted and sent as the text null.
  world.text("submit_feedback", {{"payload", nullptr}});
  world.text("submit_feedback", {{"payload", {{"b", 1}, {"a", "文字"}}}});
  world.text("my_feedback");
  auto j = world.platform().journal();
  ASSERT_EQ(j.size(), 3u);
  EXPECT_EQ(j[0].method + " " + j[0].target + " " + j[0].body, "POST /api/v1/feedback null");
  // The keys are sorted on the way out, and the Chinese text is sent as it is and not as escapes.
  EXPECT_EQ(j[1].body, R"({"a":"文字","b":1})");
  EXPECT_EQ(j[2].method + " " + j[2].target, "GET /api/v1/feedback");
}

TEST(ContentPages, Commands) {
  test::PlatformWorld world;
  for (const char* name : {"platform_content", "announcements", "community", "agent_status"}) {
    EXPECT_EQ(world.text(name), "请先登录Tovik Pellacor") << name;
  }
  // Also sent while signed out: the type error wins over the missing session.
  EXPECT_EQ(world.text("mark_announcement_read", {{"id", 1.5}}),
            "invalid args `id` for command `mark_announcement_read`: invalid type: floating point `1.5`, expected i64");
  EXPECT_TRUE(world.platform().journal().empty());
  world.sign_in();
  // Without a script the platform answers with the request it saw, so one comparison covers the
  // method, the target and the unchanged return of the reply. A null body means none was sent.
  EXPECT_EQ(world.text("platform_content"), R"({"body":null,"method":"GET","target":"/api/v1/launcher/content"})");
  EXPECT_EQ(world.text("announcements"), R"({"body":null,"method":"GET","target":"/api/v1/launcher/announcements"})");
  EXPECT_EQ(world.text("community"), R"({"body":null,"method":"GET","target":"/api/v1/launcher/community"})");
  // The id is a signed number and goes into the path as it is, minus sign included.
  EXPECT_EQ(world.text("mark_announcement_read", {{"id", -5}}),
            R"({"body":null,"method":"POST","target":"/api/v1/launcher/announcements/-5/read"})");
  world.platform().script("GET", "/api/v1/launcher/community", FakePlatform::json_reply(502, "upstream"));
  // The error body is a JSON string, so the error text keeps its quotes.
  EXPECT_EQ(world.text("community"), R"("upstream")");
}

TEST(Reseller, MethodPathAndBody) {
  test::PlatformWorld world;
  world.sign_in();
  struct Case {
    std::string command;
    Json args;
    std::string request;  // method, target and body as the platform got them
  };
  // Argument names in camel case become snake case in the body. A missing image and a null image
  // both go out as null, and the password keeps its spaces. Zero points and an empty password are
  // passed on for the platform to judge. 18446744073709551615 is the largest u64 and must arrive
  // digit for digit, which a detour through a double would not allow.
  const Case cases[] = {
      {"agent_status", Json::object(), "GET /api/v1/agent/status "},
      {"agent_summary", Json::object(), "GET /api/v1/agent/summary "},
      {"agent_customers", Json::object(), "GET /api/v1/agent/customers "},
      {"agent_commissions", Json::object(), "GET /api/v1/agent/commissions "},
      {"agent_wallet", Json::object(), "GET /api/v1/agent/wallet "},
      {"agent_installer", Json::object(), "GET /api/v1/agent/installer "},
      {"agent_download_address", Json::object(), "GET /api/v1/agent/download-address "},
      {"agent_payout_profile", Json::object(), "GET /api/v1/agent/payout-profile "},
      {"agent_withdrawals", Json::object(), "GET /api/v1/agent/withdrawals "},
      {"agent_update_payout_profile",
       {{"alipayAccount", "acc"}, {"password", " pw "}},
       R"(PUT /api/v1/agent/payout-profile {"alipay_account":"acc","password":" pw ","qr_image_base64":null})"},
      {"agent_update_payout_profile",
       {{"alipayAccount", "acc"}, {"password", "pw"}, {"qrImageBase64", nullptr}},
       R"(PUT /api/v1/agent/payout-profile {"alipay_account":"acc","password":"pw","qr_image_base64":null})"},
      {"agent_update_payout_profile",
       {{"alipayAccount", "acc"}, {"password", "pw"}, {"qrImageBase64", "iVBO"}},
       R"(PUT /api/v1/agent/payout-profile {"alipay_account":"acc","password":"pw","qr_image_base64":"iVBO"})"},
      {"agent_create_withdrawal",
       {{"points", 0}, {"password", ""}},
       R"(POST /api/v1/agent/withdrawals {"password":"","points":0})"},
      {"agent_create_withdrawal",
       {{"points", 18446744073709551615u}, {"password", "p"}},
       R"(POST /api/v1/agent/withdrawals {"password":"p","points":18446744073709551615})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // Emptied for each row, so that exactly one entry belongs to the command under test.
    world.platform().clear_journal();
    auto answer = world.call(c.command, c.args);
    ASSERT_TRUE(answer) << answer.error().message();
    auto j = world.platform().journal();
    ASSERT_EQ(j.size(), 1u);
    EXPECT_EQ(j[0].method + " " + j[0].target + " " + j[0].body, c.request);
    EXPECT_EQ(j[0].authorization, "Bearer " + world.platform().access_token());
  }
  world.platform().clear_journal();
  // A negative whole number is reported as an invalid value, a fraction as an invalid type.
  EXPECT_EQ(world.text("agent_create_withdrawal", {{"points", -1}, {"password", "p"}}),
            "invalid args `points` for command `agent_create_withdrawal`: invalid value: integer `-1`, expected u64");
  EXPECT_EQ(
      world.text("agent_create_withdrawal", {{"points", 1.5}, {"password", "p"}}),
      "invalid args `points` for command `agent_create_withdrawal`: invalid type: floating point `1.5`, expected u64");
  // The error names the argument as the caller writes it, in camel case, not as it appears in the
  // request body.
  EXPECT_EQ(
      world.text("agent_update_payout_profile", {{"password", "p"}}),
      "invalid args `alipayAccount` for command `agent_update_payout_profile`: missing required key `alipayAccount`");
  EXPECT_TRUE(world.platform().journal().empty());
}

// The branding icon over HTTPS with a test certificate, the download host
// being "localhost".
class BrandingIcon : public ::testing::Test {
 protected:
  // The certificate is made in the temporary folder while the world is being built, so the folder
  // must exist first. The world uses the same certificate file as its CA file.
  BrandingIcon() : certs_(), world_(test::make_test_certificate(certs_.path().string()), "localhost") {
    world_.state().window = window_;
  }
  std::string icon_url(const std::string& name) {
    // Built on the platform's own base address, so scheme, host and port fit the address rule.
    return world_.platform().base_url() + "/downloads/assets/icons/" + name;
  }
  void brand(const Json& reply) {
    // Queues a single reply, so it must be called before each platform_branding call that should
    // see it.
    world_.platform().script("GET", "/api/v1/launcher/branding", FakePlatform::json_reply(200, reply));
  }
  size_t icons() {
    std::lock_guard lock(window_->mutex);
    return window_->icons.size();
  }

  // Declared first because members are built in order of declaration and the world's constructor
  // needs this folder.
  test::TempDir certs_;
  test::PlatformWorld world_;
  // Built before the constructor's body runs, which is where it is handed to the state.
  std::shared_ptr<RecordingWindow> window_ = std::make_shared<RecordingWindow>();
};

TEST_F(BrandingIcon, AppliedOnlyWhenAddressAndImagePass) {
  auto serve = [&](const std::string& name, int status, std::string bytes) {
    world_.platform().script("GET", "/downloads/assets/icons/" + name,
                             FakePlatform::Reply{status, std::move(bytes), "image/png", {}, false, {}});
  };
  // 2097152 bytes, or 2 MiB, is the largest size accepted; the next image is one byte longer and
  // is refused.
  serve("ok.png", 200, make_png(512, 512, 2097152));
  serve("big.png", 200, make_png(512, 512, 2097153));
  serve("gone.png", 404, make_png(64, 64));
  // 31 is below the accepted side length and 513 above it, and 64 by 32 fails for not being
  // square.
  serve("31.png", 200, make_png(31, 31));
  serve("513.png", 200, make_png(513, 513));
  serve("wide.png", 200, make_png(64, 32));
  serve("empty.png", 200, "");
  const std::string port = std::to_string(world_.platform().port());
  struct Case {
    std::string address;
    bool applied;
    bool fetched;
  };
  // The rows up to empty.png have a valid address and are fetched; all but the first then fail on
  // size, status or image. The last four are refused on the address alone, for scheme, host,
  // folder and user information in turn, so nothing is fetched.
  const Case cases[] = {
      {icon_url("ok.png"), true, true},
      {icon_url("big.png"), false, true},
      {icon_url("gone.png"), false, true},
      {icon_url("31.png"), false, true},
      {icon_url("513.png"), false, true},
      {icon_url("wide.png"), false, true},
      {icon_url("empty.png"), false, true},
      {"http://localhost:" + port + "/downloads/assets/icons/ok.png", false, false},
      {"https://127.0.0.1:" + port + "/downloads/assets/icons/ok.png", false, false},
      {world_.platform().base_url() + "/downloads/assets/other/ok.png", false, false},
      {"https://u:p@localhost:" + port + "/downloads/assets/icons/ok.png", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    world_.platform().clear_journal();
    // Recorded icons add up over the rows, so each row compares the count before and after.
    const size_t before = icons();
    const Json reply = {{"software_icon_url", c.address}, {"name", "Tovik"}};
    brand(reply);
    // The answer is the branding reply itself, whatever became of the icon.
    EXPECT_EQ(world_.text("platform_branding"), json::write(reply));
    EXPECT_EQ(icons() - before, c.applied ? 1u : 0u);
    // Two requests are the branding and the icon; one means the address was refused before any
    // download.
    EXPECT_EQ(world_.platform().journal().size(), c.fetched ? 2u : 1u);
  }
  std::lock_guard lock(window_->mutex);
  ASSERT_EQ(window_->icons.size(), 1u);
  // The single entry comes from ok.png, set on the main window at its full width.
  EXPECT_EQ(window_->icons[0], std::make_pair(std::string("main"), 512u));
}

// The cap holds whatever the headers say: without a Content-Length the body
// is read to 2 MiB + 1 byte and no further, and a Content-Length that claims
// less than the body lets nothing past the image checks.
TEST_F(BrandingIcon, ReadsAtMostTheCapWhateverTheHeadersSay) {
  auto reply = [](std::string body) { return FakePlatform::Reply{200, std::move(body), "image/png", {}, false, {}}; };
  FakePlatform::Reply at_cap = reply(make_png(512, 512, 2097152));
  // Chunked replies carry no Content-Length, so the client learns the size only by reading.
  at_cap.chunked = true;
  FakePlatform::Reply over_cap = reply(make_png(512, 512, 2097153));
  over_cap.chunked = true;
  // 1 MiB again and again: far more than anyone should read.
  FakePlatform::Reply endless = reply(std::string(1 << 20, 'x'));
  endless.chunked = true;
  // 1024 times 1 MiB offers 1 GiB in all.
  endless.repeat = 1024;
  FakePlatform::Reply lying = reply(make_png(512, 512, 2097152));
  // The client takes the announced 1000 bytes as the whole body, and that piece of a PNG does not
  // pass the image checks.
  lying.announced_length = 1000;
  // The rest of its body would otherwise wait on the kept connection and
  // spoil the next reply read from it.
  lying.headers = {{"Connection", "close"}};
  const std::pair<std::string, FakePlatform::Reply> served[] = {
      {"at-cap.png", at_cap}, {"over-cap.png", over_cap}, {"endless.png", endless}, {"lying.png", lying}};
  // Served without limit, since three of the four are requested a second time by the direct reads
  // below.
  for (const auto& [name, r] : served) world_.platform().script("GET", "/downloads/assets/icons/" + name, r, -1);

  const std::pair<std::string, bool> cases[] = {
      {"at-cap.png", true}, {"over-cap.png", false}, {"endless.png", false}, {"lying.png", false}};
  for (const auto& [name, applied] : cases) {
    SCOPED_TRACE(name);
    const size_t before = icons();
    brand({{"software_icon_url", icon_url(name)}});
    ASSERT_PRED2(begins, world_.text("platform_branding"), R"({"software_icon_url":)");
    EXPECT_EQ(icons() - before, applied ? 1u : 0u);
  }

  // What the client read of each: the body stops one byte past the cap.
  const std::tuple<std::string, size_t, bool, std::optional<uint64_t>> reads[] = {
      {"at-cap.png", kMaxIconBytes, false, std::nullopt},
      {"endless.png", kMaxIconBytes + 1, true, std::nullopt},
      {"lying.png", 1000, false, 1000}};
  for (const auto& [name, size, truncated, announced] : reads) {
    SCOPED_TRACE(name);
    net::HttpRequest request;
    request.url = icon_url(name);
    // One byte more than the cap tells a full image from an oversized one: 2097152 bytes end by
    // themselves, while a longer body fills the extra byte and is marked truncated.
    request.body_limit = kMaxIconBytes + 1;
    auto response = world_.state().http->send(request);
    ASSERT_TRUE(response) << response.error().one_line();
    EXPECT_EQ(response->body.size(), size);
    EXPECT_EQ(response->truncated, truncated);
    // Empty for chunked replies; for lying.png it is the number from the header, not the size of
    // the image behind it.
    EXPECT_EQ(response->content_length, announced);
  }
}

TEST_F(BrandingIcon, PublicAndWithoutIconRequests) {
  // Three replies without a usable address: no such key, a number in its place, and a value that
  // is not an object. Each is answered as it came, with no second request.
  for (Json reply : {Json{{"title", "x"}}, Json{{"software_icon_url", 5}}, Json("plain")}) {
    world_.platform().clear_journal();
    brand(reply);
    EXPECT_EQ(world_.text("platform_branding"), json::write(reply));
    ASSERT_EQ(world_.platform().journal().size(), 1u);
    // Nobody signs in within this fixture, so the command has to work without a token.
    EXPECT_EQ(world_.platform().journal()[0].authorization, "");
  }
  // No window to set: the answer is the same.
  world_.state().window = nullptr;
  world_.platform().script("GET", "/downloads/assets/icons/a.png",
                           FakePlatform::Reply{200, make_png(64, 64), "image/png", {}, false, {}});
  // The icon and its address are valid, so the code gets as far as the missing window.
  brand({{"software_icon_url", icon_url("a.png")}});
  EXPECT_PRED2(begins, world_.text("platform_branding"), R"({"software_icon_url":)");
  // A failed branding fetch fails the command.
  world_.platform().script("GET", "/api/v1/launcher/branding", FakePlatform::json_reply(500, {{"code", "DOWN"}}));
  EXPECT_EQ(world_.text("platform_branding"), R"({"code":"DOWN"})");
}

TEST_F(BrandingIcon, RedirectedIconIsIgnored) {
  world_.platform().script(
      "GET", "/downloads/assets/icons/moved.png",
      FakePlatform::Reply{302, "", "", {}, false, {{"Location", "/downloads/assets/icons/real.png"}}});
  // A valid image waits at the new place, so a followed redirect would end in an applied icon and
  // not go unnoticed.
  world_.platform().script("GET", "/downloads/assets/icons/real.png",
                           FakePlatform::Reply{200, make_png(64, 64), "image/png", {}, false, {}});
  brand({{"software_icon_url", icon_url("moved.png")}});
  ASSERT_PRED2(begins, world_.text("platform_branding"), "{");
  EXPECT_EQ(icons(), 0u);
  // Checked besides the icon count, because a download that was merely thrown away would leave
  // that count at zero too.
  EXPECT_EQ(world_.platform().count("GET", "/downloads/assets/icons/real.png"), 0u);
}

}  // namespace
}  // namespace tovik::desktop
