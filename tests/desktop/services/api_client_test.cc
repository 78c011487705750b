/*
 * Drives the client's request path against an in-process platform: how a request is formed, how a
 * reply becomes a value or an error, and what a 401 sets in motion. A typical test builds a world,
 * signs in, scripts replies or rotates the access token, and then sends. It compares the returned
 * result with the platform's journal and with the stored session, both in memory and in
 * session.dat. Scripted replies must be queued before the call that uses them. Tests about
 * overlapping work hold one reply back on the platform and act on the session while the client
 * waits for it.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/services/api_client.h"
#include "desktop/services/session.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/expect.h"
#include "tests/support/raw_http_server.h"
#include "tests/support/wait.h"

namespace tovik::desktop {
namespace {

using test::FakePlatform;
using test::message_of;

// Dereferences the parse result unchecked, so it suits only literals known to be valid JSON.
Json parse(std::string_view text) { return *json::parse(text); }

// Waits until the platform has received a request for this target.
void wait_for_request(FakePlatform& platform, const std::string& method, const std::string& target) {
  // The assertion returns from this helper only; the calling test records the failure and carries
  // on.
  ASSERT_TRUE(test::eventually([&] { return platform.count(method, target) > 0; })) << method << " " << target;
}

// Both calls must fail on the missing session alone, so the journal stays empty.
TEST(ApiClient, SignedOutSendsNothing) {
  test::PlatformWorld world;
  EXPECT_EQ(message_of(current_session(world.state())), "请先登录Tovik Pellacor");
  EXPECT_EQ(message_of(send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt)),
            "请先登录Tovik Pellacor");
  EXPECT_TRUE(world.platform().journal().empty());
}

TEST(ApiClient, RequestForm) {
  test::PlatformWorld world;
  auto session = world.sign_in();
  // The keys are out of order at both levels on purpose: the body goes out sorted, z,a as a,z and
  // d,c as c,d, and the null member is kept.
  auto reply = send_authorized_request(world.state(), "POST", "/api/v1/feedback?x=1",
                                       parse(R"({"z":null,"a":[1,{"d":1,"c":2}]})"));
  ASSERT_TRUE(reply) << reply.error().message();
  auto journal = world.platform().journal();
  // Signing in through the world leaves no journal entry, so index 0 is the request under test.
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].method, "POST");
  EXPECT_EQ(journal[0].target, "/api/v1/feedback?x=1");
  EXPECT_EQ(journal[0].authorization, "Bearer " + session.access_token);
  EXPECT_EQ(journal[0].content_type, "application/json");
  EXPECT_EQ(journal[0].body, R"({"a":[1,{"c":2,"d":1}],"z":null})");

  // No body: no content type; a public request carries no token.
  ASSERT_TRUE(send_public_request(world.state(), "GET", "/api/v1/launcher/branding", std::nullopt));
  // The earlier journal was a copy and must be fetched again to see the second request.
  journal = world.platform().journal();
  EXPECT_EQ(journal[1].authorization, "");
  EXPECT_EQ(journal[1].content_type, "");
  EXPECT_EQ(journal[1].body, "");

  // A base address ending in a slash doubles the slash.
  world.reopen(world.platform().base_url() + "/");
  (void)send_public_request(world.state(), "GET", "/api/v1/launcher/branding", std::nullopt);
  // Reopening replaces the client state but not the platform, whose journal runs on; hence the
  // last entry and not a fixed index.
  EXPECT_EQ(world.platform().journal().back().target, "//api/v1/launcher/branding");
}

// Feeds replies straight to the reader, without a connection. Status 200 to 299 gives a value and
// anything else an error, while the body is converted the same way on both sides.
TEST(ApiClient, ReadReply) {
  struct Case {
    long status;
    std::string body;
    std::string result;  // the value's compact text, or the error text
  };
  // An empty body reads as null. Valid JSON of any kind, even a bare string, passes through, and
  // other text is wrapped as a message with its line end kept. Each invalid byte becomes one
  // replacement character, so \xff\xfe gives two.
  const Case cases[] = {
      {204, "", "null"},
      {200, "  {\"b\":1,\"a\":{\"d\":[],\"c\":\"x\"}} ", R"({"a":{"c":"x","d":[]},"b":1})"},
      {200, "plain text", R"({"message":"plain text"})"},
      {200, "\"just a string\"", R"("just a string")"},
      {500, "", "error: null"},
      {502, "Bad Gateway\n", R"(error: {"message":"Bad Gateway\n"})"},
      {400, "\"oops\"", R"(error: "oops")"},
      {401, R"({"code":"INVALID_TOKEN"})", R"(error: {"code":"INVALID_TOKEN"})"},
      {299, "1", "1"},
      {300, "1", "error: 1"},
      {199, "1", "error: 1"},
      {200, "bad \xff\xfe utf8", "{\"message\":\"bad \xef\xbf\xbd\xef\xbf\xbd utf8\"}"},
      // repaired first, then parsed
      {200, "{\"s\":\"\xc3\"}", "{\"s\":\"\xef\xbf\xbd\"}"},
  };
  for (const Case& c : cases) {
    // Several rows share a status, so the trace needs the body as well to name the failing row.
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    net::HttpResponse response;
    response.status = c.status;
    response.body = c.body;
    auto r = read_api_response(response);
    // The prefix tells a value from an error with the same text: status 299 with body 1 gives "1",
    // status 300 gives "error: 1".
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error().message(), c.result);
  }
}

// The same replies as they come through libcurl from a server.
TEST(ApiClient, ReadReplyOverTheWire) {
  struct Case {
    int status;
    std::string body;
    std::string result;
  };
  // The out-of-range statuses 199 and 300 are left to the direct test above; these rows check that
  // the transport hands status and raw bytes on unchanged.
  const Case cases[] = {
      {200, "", "null"},
      {204, "", "null"},
      {200, "plain text", R"({"message":"plain text"})"},
      {200, "\"just a string\"", R"("just a string")"},
      {200, "bad \xff\xfe utf8", "{\"message\":\"bad \xef\xbf\xbd\xef\xbf\xbd utf8\"}"},
      {200, "  {\"b\":1,\"a\":{\"d\":[],\"c\":\"x\"}} ", R"({"a":{"c":"x","d":[]},"b":1})"},
      {500, "", "error: null"},
      {502, "Bad Gateway\n", R"(error: {"message":"Bad Gateway\n"})"},
      {400, "\"oops\"", R"(error: "oops")"},
  };
  test::PlatformWorld world;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    SCOPED_TRACE(c.body);
    // JSON bodies are labelled text/plain too, so the result must come from the body itself and
    // not from its content type. Each scripted reply serves one request, which is why it is queued
    // inside the loop.
    world.platform().script("GET", "/api/v1/launcher/branding",
                            FakePlatform::Reply{c.status, c.body, c.body.empty() ? "" : "text/plain", {}, false, {}});
    auto r = send_public_request(world.state(), "GET", "/api/v1/launcher/branding", std::nullopt);
    EXPECT_EQ(r ? json::write(*r) : "error: " + r.error().message(), c.result);
  }
}

TEST(ApiClient, TransportFailures) {
  test::PlatformWorld world;
  // Nothing is expected to listen on port 1, so the connection itself fails and no reply exists to
  // be read.
  world.reopen("http://127.0.0.1:1");
  EXPECT_EQ(message_of(send_public_request(world.state(), "POST", "/api/v1/auth/login", Json::object())),
            "error sending request for url (http://127.0.0.1:1/api/v1/auth/login)");

  // A body cut off half-way is a transport failure too.
  world.reopen();
  // The true flag breaks the body off. The 200 status has already arrived by then, yet the call
  // must report the same kind of error as a refused connection and not return the partial text.
  world.platform().script("GET", "/api/v1/launcher/branding",
                          FakePlatform::Reply{200, std::string(10000, 'x'), "text/plain", {}, true, {}});
  EXPECT_EQ(message_of(send_public_request(world.state(), "GET", "/api/v1/launcher/branding", std::nullopt)),
            "error sending request for url (" + world.platform().base_url() + "/api/v1/launcher/branding)");
}

TEST(ApiClient, RedirectsAreNotFollowed) {
  test::PlatformWorld world;
  // A 302 lies outside 200 to 299, so it is an error, and its empty body makes the error text
  // "null".
  FakePlatform::Reply redirect{302, "", "", {}, false, {{"Location", "/api/v1/launcher/content"}}};
  world.platform().script("GET", "/api/v1/launcher/branding", redirect);
  auto r = send_public_request(world.state(), "GET", "/api/v1/launcher/branding", std::nullopt);
  EXPECT_EQ(message_of(r), "null");
  // A followed redirect would have left a second entry for the Location target.
  EXPECT_EQ(world.platform().journal().size(), 1u);
}

// Follows one expired token through the whole sequence: the refused request, the refresh, and the
// same request sent once more with the new token.
TEST(ApiClient, OneRefreshOneRepeat) {
  test::PlatformWorld world;
  auto before = world.sign_in();
  // The platform now expects another access token than the stored one, so the first request gets a
  // 401.
  world.platform().rotate_access_token();
  // The expiry is counted from the client's clock at the refresh: 1000 plus a lifetime of 3600
  // seconds gives 4600.
  world.clock().now = 1000;
  auto r = send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(world.platform().refreshes(), 1u);
  EXPECT_EQ(world.platform().count("GET", "/api/v1/agent/status"), 2u);
  auto after = world.state().session.current.copy();
  ASSERT_TRUE(after);
  EXPECT_EQ(after->access_token, world.platform().access_token());
  EXPECT_EQ(after->refresh_token, world.platform().refresh_token());
  EXPECT_EQ(after->access_expires_at, 1000 + 3600);
  // The refresh replaces the tokens and the expiry; the identity fields must survive it.
  EXPECT_EQ(after->email, before.email);
  EXPECT_EQ(after->device_id, before.device_id);
  auto journal = world.platform().journal();
  // Journal order: entry 0 is the refused request, entry 1 the refresh, entry 2 the repeat.
  EXPECT_EQ(journal[1].target, "/api/v1/auth/refresh");
  // The refresh sends the device id along with the old refresh token, so both are taken from the
  // session as it was before the call.
  EXPECT_EQ(journal[1].body,
            R"({"device_id":")" + before.device_id + R"(","refresh_token":")" + before.refresh_token + "\"}");
  EXPECT_EQ(journal[2].authorization, "Bearer " + after->access_token);
  // With automatic sign-in on (the default) the new tokens are saved.
  auto saved = desktop::load_session(world / "session.dat");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->access_token, after->access_token);
}

// The withdrawal's 401, the refresh and the withdrawal sent once more each
// reach the platform once, each on a connection of its own; before, the
// platform saw a second refresh with the same refresh token (which it
// refuses) or a second withdrawal.
TEST(ApiClient, AWithdrawalAfterARefreshReachesThePlatformOnce) {
  std::atomic<int> withdrawals{0};
  test::RawHttpServer server([&](const test::RawHttpServer::Request& r) -> std::optional<std::string> {
    // A request on a reused connection gets nullopt instead of a reply. libcurl may resend by
    // itself when a reused connection dies unanswered, and such a resend would show in the counts
    // below.
    if (r.on_connection > 0) return std::nullopt;
    if (r.target == "/api/v1/auth/refresh") {
      return test::RawHttpServer::reply(200,
                                        R"({"access_token":"a2","refresh_token":"r2","expires_in":3600,"user":{}})");
    }
    // The first withdrawal is refused and a later one is accepted, so the expected count of two is
    // one refusal plus one repeat.
    if (++withdrawals == 1) return test::RawHttpServer::reply(401, R"({"code":"INVALID_TOKEN"})");
    return test::RawHttpServer::reply(200, R"({"id":7})");
  });
  test::PlatformWorld world;
  // Reopening comes before signing in because the session is stored in the state that reopening
  // builds.
  world.reopen(server.base_url());
  world.sign_in();
  EXPECT_EQ(world.text("agent_create_withdrawal", {{"points", 10}, {"password", "p"}}), R"({"id":7})");
  EXPECT_EQ(server.count("POST", "/api/v1/agent/withdrawals"), 2u);
  EXPECT_EQ(server.count("POST", "/api/v1/auth/refresh"), 1u);
  EXPECT_EQ(world.state().session.current.copy()->refresh_token, "r2");
}

TEST(ApiClient, SecondUnauthorizedFailsWithoutAnotherRefresh) {
  test::PlatformWorld world;
  world.sign_in();
  // The count of -1 keeps the 401 in place for every request to this target, so the repeat is
  // refused as well even though the refresh succeeds.
  world.platform().script("GET", "/api/v1/agent/wallet", FakePlatform::json_reply(401, {{"code", "NOT_AUTHENTICATED"}}),
                          -1);
  // The error is the body of the second 401, handed to the caller as it came.
  EXPECT_EQ(message_of(send_authorized_request(world.state(), "GET", "/api/v1/agent/wallet", std::nullopt)),
            R"({"code":"NOT_AUTHENTICATED"})");
  EXPECT_EQ(world.platform().refreshes(), 1u);
  EXPECT_EQ(world.platform().count("GET", "/api/v1/agent/wallet"), 2u);
  // The lock must be free again after a failed call; a lock left held would block the next
  // refresh. It is released at once because the check itself takes it.
  EXPECT_TRUE(world.state().session.refresh_lock.try_lock());
  world.state().session.refresh_lock.unlock();
}

TEST(ApiClient, TwentyConcurrentUnauthorizedShareOneRefresh) {
  test::PlatformWorld world;
  world.sign_in();
  world.platform().rotate_access_token();
  // A slow refresh, so every request has gone out with the old token
  // before the new one exists.
  world.platform().set_refresh_delay(std::chrono::milliseconds(500));
  std::promise<void> go;
  // A common starting gate: the tasks wait on copies of this future, so the requests overlap
  // instead of running as fast as threads are created.
  std::shared_future<void> start = go.get_future().share();
  std::vector<std::future<Result<Json>>> calls;
  for (int i = 0; i < 20; ++i) {
    // The index is captured by value, since the loop changes it while earlier tasks are still
    // waiting.
    calls.push_back(std::async(std::launch::async, [&world, i, start] {
      start.wait();
      // A query of its own lets the journal count each call separately: two entries per number,
      // the refused request and its repeat.
      return send_authorized_request(world.state(), "GET", "/api/v1/agent/summary?i=" + std::to_string(i),
                                     std::nullopt);
    }));
  }
  go.set_value();
  for (auto& c : calls) {
    auto r = c.get();
    EXPECT_TRUE(r) << r.error().message();
  }
  // The callers that did not refresh must have picked up the token obtained by the one that did.
  EXPECT_EQ(world.platform().refreshes(), 1u);
  for (int i = 0; i < 20; ++i)
    EXPECT_EQ(world.platform().count("GET", "/api/v1/agent/summary?i=" + std::to_string(i)), 2u);
}

TEST(ApiClient, StaleTokenRepeatsWithoutRefreshing) {
  test::PlatformWorld world;
  // Kept as a copy, because the second sign-in replaces the stored session and the old token is
  // needed for the journal check.
  const auto stale = world.sign_in();
  // The request goes out with the old token and its 401 comes late; by then
  // the stored session already carries a new one.
  world.platform().script(
      "GET", "/api/v1/agent/customers",
      FakePlatform::Reply{
          401, R"({"code":"INVALID_TOKEN"})", "application/json", std::chrono::milliseconds(1000), false, {}});
  auto call = std::async(std::launch::async, [&] {
    return send_authorized_request(world.state(), "GET", "/api/v1/agent/customers", std::nullopt);
  });
  // The order matters: a sign-in before the request left would give it the new token, and no 401
  // handling would be tested. The reply's delay of 1000 ms leaves time for the sign-in.
  wait_for_request(world.platform(), "GET", "/api/v1/agent/customers");
  world.sign_in();
  auto r = call.get();
  ASSERT_TRUE(r) << r.error().message();
  // The stored token already differs from the refused one, so the request is repeated with it and
  // the refresh token is not spent.
  EXPECT_EQ(world.platform().refreshes(), 0u);
  auto journal = world.platform().journal();
  ASSERT_EQ(journal.size(), 2u);
  EXPECT_EQ(journal[0].authorization, "Bearer " + stale.access_token);
  EXPECT_EQ(journal[1].authorization, "Bearer " + world.platform().access_token());
}

TEST(ApiClient, RefusedRefreshLeavesEverythingAsItWas) {
  test::PlatformWorld world;
  auto session = world.sign_in();
  // The platform does not know this refresh token, so the refresh itself will be refused.
  session.refresh_token = "refresh-not-current";
  world.state().session.current.set(session);
  // Memory and file start out equal, so a change to either one shows in the comparisons at the
  // end.
  ASSERT_TRUE(desktop::save_session(world / "session.dat", session));
  world.platform().rotate_access_token();
  auto r = send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
  ASSERT_FALSE(r);
  // The caller sees the refusal of the refresh, not the 401 that led to it; the check for an ended
  // session depends on that code.
  EXPECT_EQ(r.error().message(), R"({"code":"INVALID_REFRESH_TOKEN","message":"INVALID_REFRESH_TOKEN"})");
  EXPECT_TRUE(is_session_ended_error(r.error()));
  // The one-line form of the error must not carry the refresh token either.
  EXPECT_EQ(r.error().one_line().find("refresh-not-current"), std::string::npos);
  EXPECT_EQ(*world.state().session.current.copy(), session);
  EXPECT_EQ(*desktop::load_session(world / "session.dat"), session);
  // The refused refresh has to release the lock as well.
  EXPECT_TRUE(world.state().session.refresh_lock.try_lock());
  world.state().session.refresh_lock.unlock();
}

// A 403 concerns permission and not the token, so it goes straight back to the caller and no
// refresh is spent on it.
TEST(ApiClient, ForbiddenIsNeverRefreshed) {
  test::PlatformWorld world;
  world.sign_in();
  world.platform().script("GET", "/api/v1/catalog?channel=preview",
                          FakePlatform::json_reply(403, {{"code", "FORBIDDEN"}}));
  EXPECT_EQ(message_of(send_authorized_request(world.state(), "GET", "/api/v1/catalog?channel=preview", std::nullopt)),
            R"({"code":"FORBIDDEN"})");
  EXPECT_EQ(world.platform().refreshes(), 0u);
}

TEST(ApiClient, RefreshDetails) {
  test::PlatformWorld world;
  auto session = world.sign_in();
  // The session returned by signing in is a copy; the flag takes effect only once it is stored
  // again.
  session.is_admin = true;
  world.state().session.current.set(session);
  test::write_file(world / "preferences.json", R"({"auto_login":false})");
  // is_admin given as text keeps the flag; a huge lifetime saturates.
  world.platform().script("POST", "/api/v1/auth/refresh",
                          FakePlatform::json_reply(200, {{"access_token", "a2"},
                                                         {"refresh_token", "r2"},
                                                         {"expires_in", std::numeric_limits<int64_t>::max()},
                                                         {"user", {{"is_admin", "false"}}}}));
  // Two replies queued for one target are used in turn: a 401 for the first request, then a 200
  // for the repeat.
  world.platform().script("GET", "/api/v1/agent/status", FakePlatform::json_reply(401, {{"code", "INVALID_TOKEN"}}));
  world.platform().script("GET", "/api/v1/agent/status", FakePlatform::json_reply(200, {{"ok", 1}}));
  ASSERT_TRUE(send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt));
  auto after = *world.state().session.current.copy();
  EXPECT_EQ(after.access_token, "a2");
  EXPECT_TRUE(after.is_admin);
  // The clock stands at 1700000000, so adding the largest int64 lifetime would overflow; the
  // expiry stays at the maximum instead.
  EXPECT_EQ(after.access_expires_at, std::numeric_limits<int64_t>::max());
  // Automatic sign-in off: session.dat is never written.
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  EXPECT_EQ(world.platform().journal()[2].authorization, "Bearer a2");

  // A refresh reply that is no sign-in reply fails with the reader's text.
  world.platform().script("POST", "/api/v1/auth/refresh", FakePlatform::json_reply(200, {{"access_token", "a3"}}));
  world.platform().script("GET", "/api/v1/agent/status", FakePlatform::json_reply(401, {{"code", "INVALID_TOKEN"}}));
  // The reply offers a3 but lacks the refresh token. It must be rejected whole, which is why a2 is
  // still stored afterwards.
  EXPECT_EQ(message_of(send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt)),
            "missing field `refresh_token`");
  EXPECT_EQ(world.state().session.current.copy()->access_token, "a2");
}

TEST(ApiClient, RefreshNeverResurrectsASessionSignedOutOrReplaced) {
  // Both rounds change the session while a refresh is under way, once by removing it and once by
  // putting another in its place.
  for (bool replaced : {false, true}) {
    SCOPED_TRACE(replaced ? "replaced" : "signed out");
    test::PlatformWorld world;
    world.sign_in();
    world.platform().rotate_access_token();
    world.platform().set_refresh_delay(std::chrono::milliseconds(500));
    auto call = std::async(std::launch::async, [&] {
      return send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
    });
    // The change must come after the refresh has left with the old refresh token; a change before
    // that would test the handling of a stale token instead.
    wait_for_request(world.platform(), "POST", "/api/v1/auth/refresh");
    if (!replaced) {
      world.state().session.current.set(std::nullopt);
      // The refresh succeeds on the platform, but its tokens have no session to go to, so they are
      // dropped and the call reports the missing sign-in.
      EXPECT_EQ(message_of(call.get()), "请先登录Tovik Pellacor");
      EXPECT_FALSE(world.state().session.current.copy());
      EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
      continue;
    }
    // A new sign-in of the same account: same e-mail and device, new tokens.
    const auto signed_in = world.sign_in();
    auto r = call.get();
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(*world.state().session.current.copy(), signed_in);
    // The repeat must use the token of the new sign-in and not the one the late refresh brought
    // back.
    EXPECT_EQ(world.platform().journal().back().authorization, "Bearer " + signed_in.access_token);
    // Automatic sign-in is on by default, so a refresh that was stored would have written this
    // file.
    EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  }
}

// The policy version is the session's own field, changed by the session
// check while a refresh runs: the refresh keeps it and stores its tokens.
TEST(ApiClient, APolicyVersionLearntDuringARefreshKeepsTheNewTokens) {
  test::PlatformWorld world;
  world.sign_in();
  // The token is not rotated: only this one scripted request is refused, so the session check
  // below can still use the old token while the refresh runs.
  world.platform().script("GET", "/api/v1/agent/status", FakePlatform::json_reply(401, {{"code", "INVALID_TOKEN"}}));
  world.platform().set_refresh_delay(std::chrono::milliseconds(500));
  auto call = std::async(std::launch::async, [&] {
    return send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
  });
  wait_for_request(world.platform(), "POST", "/api/v1/auth/refresh");
  // The session check learns version 7 here and then fetches the policy, which is why both replies
  // must be ready before it runs.
  world.platform().script("GET", "/api/v1/auth/me",
                          FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 7}}));
  world.platform().script("GET", "/api/v1/diagnostics/desktop-policy?version=1.3.54",
                          FakePlatform::json_reply(200, {{"policy", Json::object()}, {"policy_version", 7}}));
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  // Confirms that the version was stored before the refresh result is collected.
  ASSERT_EQ(world.state().session.current.copy()->diagnostics_policy_version, 7u);

  auto r = call.get();
  ASSERT_TRUE(r) << r.error().message();
  const auto after = *world.state().session.current.copy();
  EXPECT_EQ(after.access_token, world.platform().access_token());
  EXPECT_EQ(after.refresh_token, world.platform().refresh_token());
  EXPECT_EQ(after.diagnostics_policy_version, 7u);
  // The file must hold the merged session, new tokens and version 7 together, and not the session
  // as it was when the refresh began.
  EXPECT_EQ(*desktop::load_session(world / "session.dat"), after);
  // Still signed in with the platform: the next check needs no refresh.
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_EQ(world.platform().refreshes(), 1u);
}

TEST(ApiClient, SessionEndedCodes) {
  for (const char* code : {"INVALID_REFRESH_TOKEN", "SESSION_REVOKED", "INVALID_TOKEN", "NOT_AUTHENTICATED"}) {
    // Builds a reply text such as {"code":"SESSION_REVOKED"}; the code is looked for in a JSON
    // object.
    EXPECT_TRUE(is_session_ended_error(Error(std::string(R"({"code":")") + code + "\"}"))) << code;
  }
  // Plain text that merely resembles a code does not end the session, nor does a JSON object with
  // some other code.
  EXPECT_FALSE(is_session_ended_error(Error("session_revoked")));
  EXPECT_FALSE(is_session_ended_error(Error(R"({"code":"DEVICE_REPLACEMENT_REQUIRED"})")));
  // Only the outermost message counts, as the web interface sees only it.
  EXPECT_FALSE(is_session_ended_error(Error(R"({"code":"SESSION_REVOKED"})").context("call Tovik API")));
  // The reverse case: the inner cause is plain text, but the context placed around it carries the
  // code and decides.
  EXPECT_TRUE(is_session_ended_error(Error("cause").context(R"({"code":"INVALID_TOKEN"})")));
}

}  // namespace
}  // namespace tovik::desktop

namespace tovik::desktop {
namespace {

TEST(ApiClient, PostWithoutBodySendsNoContentType) {
  test::PlatformWorld world;
  world.sign_in();
  // A body of nullopt means no body at all, unlike a JSON null, which would be sent as the text
  // null.
  ASSERT_TRUE(send_authorized_request(world.state(), "POST", "/api/v1/auth/session-opened", std::nullopt));
  auto entry = world.platform().journal().back();
  EXPECT_EQ(entry.method, "POST");
  EXPECT_EQ(entry.content_type, "");
  EXPECT_EQ(entry.body, "");
}

}  // namespace
}  // namespace tovik::desktop
