/*
 * Runs the account commands by name against a fake platform: sign-in, registration, password
 * reset, start-up, session check and sign-out. A test calls world.text or world.call, then looks
 * at the platform's journal of requests, the session in memory and the files in the world's
 * directory. These have to agree: after a login, session.dat exists when automatic sign-in is on
 * and is gone when it is off. Scripted replies replace the platform's usual answer for one method
 * and target, and must be set before the command that meets them.
 */
#include <gtest/gtest.h>

#include "base/json/record.h"
#include "desktop/services/api_client.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session.h"
#include "desktop/services/session_state.h"
#include "storage/protected_file.h"
#include "tests/desktop/platform_world.h"
#include "tests/support/expect.h"

namespace tovik::desktop {
namespace {

using test::FakePlatform;
using test::read_file;
using test::write_file;

// The keys are the camel-case argument names of the command; the request bodies checked below use
// snake case. Both flags default to true, so a plain login_args() also leaves session.dat and a
// remembered account behind.
Json login_args(std::string email = "user@mail.com", std::string password = "secret", bool remember = true,
                bool auto_login = true) {
  return Json{{"email", email}, {"password", password}, {"rememberCredentials", remember}, {"autoLogin", auto_login}};
}

// Made for the PRED2 macros, which print both strings when it returns false; EXPECT_TRUE would
// print neither.
bool begins(const std::string& text, const std::string& prefix) { return text.starts_with(prefix); }

// The claim is pasted in without escaping, so it must not contain quotes or backslashes. Its
// length matters: 19 bytes are refused at sign-in, while the 20 bytes used in the bootstrap test
// are sent on.
std::string referral(std::string claim) { return R"({"schema_version":1,"referral_claim":")" + claim + "\"}"; }

TEST(Login, ExactBodyAndSignedInState) {
  test::PlatformWorld world;
  const DeviceIdentity& d = world.state().device;
  // The clock is set before the sign-in because the session stores an absolute expiry: 100 plus
  // 3600 seconds gives the 3700 checked below.
  world.clock().now = 100;
  EXPECT_EQ(world.text("login", login_args()), R"({"email":"user@mail.com","is_admin":false,"name":"U"})");
  auto journal = world.platform().journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/api/v1/auth/login");
  EXPECT_EQ(journal[0].authorization, "");
  // The whole body is compared, so the sorted key order counts, and so does sending null for an
  // absent referral claim or replacement code where the key could have been left out.
  EXPECT_EQ(journal[0].body, R"({"device_id":")" + d.device_id + R"(","device_name":")" + d.device_name +
                                 R"(","email":"user@mail.com","fingerprint":")" + d.fingerprint +
                                 R"(","password":"secret","referral_claim":null,"replacement_code":null})");
  auto session = world.state().session.current.copy();
  ASSERT_TRUE(session);
  EXPECT_EQ(session->server, world.platform().base_url());
  EXPECT_EQ(session->access_token, world.platform().access_token());
  EXPECT_EQ(session->access_expires_at, 3700);
  EXPECT_EQ(session->device_id, d.device_id);
  EXPECT_EQ(session->fingerprint, d.fingerprint);
  EXPECT_FALSE(session->is_admin);
  // The file must give back the same session that memory holds. The two searches after this look
  // at its raw bytes, where neither the password nor the access token may appear as plain text.
  EXPECT_EQ(*desktop::load_session(world / "session.dat"), *session);
  EXPECT_EQ(read_file(world / "session.dat").find("secret"), std::string::npos);
  EXPECT_EQ(read_file(world / "session.dat").find(session->access_token), std::string::npos);
  // The lookup ignores letter case and answers with the address as it was saved.
  EXPECT_EQ(world.text("saved_account", {{"email", "USER@mail.com"}}),
            R"({"email":"user@mail.com","password":"secret"})");
}

TEST(Login, ArgumentsSentAsGiven) {
  test::PlatformWorld world;
  // Nothing is normalised on the way out: the spaces around the address and the empty replacement
  // code are sent as given. Empty differs from absent, which would be sent as null.
  Json args = login_args(" user@mail.com ");
  args["replacementCode"] = "";
  (void)world.call("login", args);
  const std::string body = world.platform().journal().back().body;
  EXPECT_NE(body.find(R"("email":" user@mail.com ")"), std::string::npos);
  EXPECT_NE(body.find(R"("replacement_code":"")"), std::string::npos);

  EXPECT_EQ(world.text("login", Json{{"email", "a"}, {"password", "b"}, {"rememberCredentials", true}}),
            "invalid args `autoLogin` for command `login`: missing required key `autoLogin`");
  // A password given in the wrong place never reaches the error text.
  EXPECT_EQ(
      world.text("login",
                 Json{{"email", "a"}, {"password", "b"}, {"rememberCredentials", "hunter2"}, {"autoLogin", true}}),
      "invalid args `rememberCredentials` for command `login`: invalid type: string, expected a boolean");
  // One entry, from the first call: the two calls with bad arguments were refused before a request
  // was made.
  EXPECT_EQ(world.platform().journal().size(), 1u);
}

TEST(Login, DeviceReplacement) {
  test::PlatformWorld world;
  // The last member is the code that this account demands before it accepts the new device.
  world.platform().add_account({"moved@mail.com", "pw", {{"is_admin", true}}, std::string("246810")});
  const std::string refused = world.text("login", login_args("moved@mail.com", "pw"));
  EXPECT_NE(refused.find("DEVICE_REPLACEMENT_REQUIRED"), std::string::npos);
  EXPECT_FALSE(world.state().session.current.copy());
  // The refusal left no session behind. The same address and password succeed once
  // `replacementCode` is added, so the caller has to repeat the whole sign-in and not just send
  // the code.
  Json again = login_args("moved@mail.com", "pw");
  again["replacementCode"] = "246810";
  EXPECT_EQ(world.text("login", again), R"({"email":"moved@mail.com","is_admin":true})");
  EXPECT_TRUE(world.state().session.current.copy()->is_admin);
}

TEST(Login, RefusedAndMalformedRepliesChangeNothing) {
  test::PlatformWorld world;
  // The claim is long enough to be accepted, so the sign-in does reach the platform, and the file
  // that is still there at the end was kept because the sign-in failed.
  write_file(world / "pending-referral.json", referral(std::string(24, 'r')));
  EXPECT_EQ(world.text("login", login_args("user@mail.com", "wrong")),
            R"({"code":"INVALID_CREDENTIALS","message":"INVALID_CREDENTIALS"})");
  EXPECT_EQ(world.platform().refreshes(), 0u);  // a public request is never refreshed
  // A reply with status 200 but no tokens. It has to be decoded in full before anything is stored;
  // otherwise a malformed reply could leave a half-made session, new files or a lost referral.
  world.platform().script("POST", "/api/v1/auth/login", FakePlatform::json_reply(200, {{"user", {{"email", "x"}}}}));
  EXPECT_EQ(world.text("login", login_args()), "missing field `access_token`");
  EXPECT_FALSE(world.state().session.current.copy());
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  EXPECT_FALSE(std::filesystem::exists(world / "credentials.dat"));
  EXPECT_FALSE(std::filesystem::exists(world / "preferences.json"));
  EXPECT_TRUE(std::filesystem::exists(world / "pending-referral.json"));
}

TEST(Login, PendingReferral) {
  test::PlatformWorld world;
  // Nineteen bytes is one short of an accepted claim. The file is checked before the request goes
  // out, so the sign-in fails and the journal stays empty.
  write_file(world / "pending-referral.json", referral(std::string(19, 'r')));
  EXPECT_EQ(world.text("login", login_args()), "安装信息无效，请重新运行Tovik Pellacor安装器");
  EXPECT_TRUE(world.platform().journal().empty());

  // The spaces at both ends are sent as they stand in the file. A successful sign-in uses the
  // claim up and removes the file, whereas a refused one keeps it for the next attempt.
  write_file(world / "pending-referral.json", referral("  claim-of-twenty-bytes "));
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  EXPECT_NE(world.platform().journal().back().body.find(R"("referral_claim":"  claim-of-twenty-bytes ")"),
            std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(world / "pending-referral.json"));
}

TEST(Login, WithoutAutomaticSignIn) {
  test::PlatformWorld world;
  // A session file is put in place first, so its absence below shows that the sign-in deleted it
  // and not merely that none was written.
  ASSERT_TRUE(desktop::save_session(world / "session.dat", desktop::SessionData{}));
  ASSERT_PRED2(begins, world.text("login", login_args("user@mail.com", "secret", false, false)), "{");
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  EXPECT_FALSE(std::filesystem::exists(world / "credentials.dat"));
  // Automatic sign-in decides about the file, not about the session: the user is signed in for
  // this run either way.
  EXPECT_TRUE(world.state().session.current.copy());
  const Preferences p = load_preferences(world.state().config_dir);
  EXPECT_FALSE(p.remember_credentials);
  EXPECT_FALSE(p.auto_login);
  // A refresh keeps the new tokens in memory only.
  world.platform().rotate_access_token();
  // The platform has just replaced the token held here, so this request can succeed only by way of
  // a refresh.
  ASSERT_TRUE(send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt));
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
}

// A sign-in without automatic sign-in while a refresh saves its tokens: the
// refresh's file must not outlive the sign-in that deleted it.
TEST(Login, WithoutAutomaticSignInWhileARefreshSavesLeavesNoSessionFile) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  ASSERT_TRUE(std::filesystem::exists(world / "session.dat"));
  // Makes the session's token stale, which forces the request below to refresh and so to save.
  // Without it there would be no save to overtake.
  world.platform().rotate_access_token();
  // Declared outside the braces because the lambda writes to it and it is read after the guard is
  // gone.
  std::string signed_in;
  {
    // The guard runs the sign-in in the middle of the refresh's save. It uses another account, so
    // the checks below can tell whose session won, and it turns automatic sign-in off, so no file
    // may remain. The overtaken request's own result is dropped, as the session it was sent for
    // has been replaced.
    test::OvertakeFirstSave overtake(
        world.state(), [&] { signed_in = world.text("login", login_args("admin@mail.com", "root", true, false)); });
    (void)send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
    // Checked before `signed_in` is read: if the overtaking sign-in had not completed, the checks
    // below would prove nothing.
    ASSERT_TRUE(overtake.finish());
  }
  EXPECT_EQ(signed_in, R"({"email":"admin@mail.com","is_admin":true})");
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  ASSERT_TRUE(world.state().session.current.copy());
  // Memory is checked as well as the file: the older refresh must not put its session back over
  // the newer one.
  EXPECT_EQ(world.state().session.current.copy()->email, "admin@mail.com");
}

TEST(Login, CompletionClearsTheCatalogueCache) {
  test::PlatformWorld world;
  // The cache gets an entry first, because finding an empty cache empty afterwards would prove
  // nothing.
  world.state().catalog.replies.set({{"/api/v1/catalog?channel=stable", Json::object()}});
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  EXPECT_TRUE(world.state().catalog.replies.copy().empty());
}

TEST(Register, Body) {
  test::PlatformWorld world;
  Json args{{"email", "new@mail.com"},
            {"password", "p"},
            {"code", "123456"},
            {"rememberCredentials", true},
            {"autoLogin", false}};
  EXPECT_EQ(world.text("register", args), R"({"email":"new@mail.com","is_admin":false})");
  const DeviceIdentity& d = world.state().device;
  // Unlike the login body, this one has the `code` argument and an invitation code but no
  // replacement code. An invitation that was not given is sent as null.
  EXPECT_EQ(world.platform().journal().back().body,
            R"({"code":"123456","device_id":")" + d.device_id + R"(","device_name":")" + d.device_name +
                R"(","email":"new@mail.com","fingerprint":")" + d.fingerprint +
                R"(","invitation_code":null,"password":"p","referral_claim":null})");
  // The outcome of this second registration is ignored, since the address is already in use by the
  // first; the check is on the body that was sent.
  args["invitationCode"] = "INV";
  (void)world.call("register", args);
  EXPECT_NE(world.platform().journal().back().body.find(R"("invitation_code":"INV")"), std::string::npos);
}

TEST(PasswordReset, Commands) {
  test::PlatformWorld world;
  const std::string id = world.state().device.device_id;
  // The command adds the device id to the caller's arguments, as verify_password_reset does. The
  // body of reset_password below has none.
  EXPECT_EQ(world.text("send_email_code", {{"email", "a@m.c"}, {"purpose", "reset"}}), R"({"ok":true})");
  EXPECT_EQ(world.platform().journal().back().body,
            R"({"device_id":")" + id + R"(","email":"a@m.c","purpose":"reset"})");
  EXPECT_PRED2(begins, world.text("verify_password_reset", {{"email", "a@m.c"}, {"code", "1"}}), R"({"reset_token":)");
  EXPECT_EQ(world.platform().journal().back().body, R"({"code":"1","device_id":")" + id + R"(","email":"a@m.c"})");
  EXPECT_EQ(world.text("reset_password", {{"email", "a@m.c"}, {"code", "1"}, {"newPassword", "n"}}), "null");
  EXPECT_EQ(world.platform().journal().back().body, R"({"code":"1","email":"a@m.c","new_password":"n"})");

  // Another account is stored beforehand, so that the front position checked below is not simply
  // that of the only entry.
  ASSERT_TRUE(update_remembered_accounts(world.state().credentials_path, "other@m.c", "o", true));
  Json confirm{{"resetToken", "t"}, {"email", " A@m.c"}, {"newPassword", "n2"}, {"rememberCredentials", true}};
  EXPECT_EQ(world.text("confirm_password_reset", confirm), "null");
  EXPECT_EQ(world.platform().journal().back().body,
            R"({"device_id":")" + id + R"(","new_password":"n2","reset_token":"t"})");
  auto store = storage::read_protected_json<RememberedCredentials>(world.state().credentials_path);
  ASSERT_TRUE(store);
  EXPECT_EQ(store->accounts.front().email, "A@m.c");
  EXPECT_EQ(store->accounts.front().password, "n2");

  confirm["rememberCredentials"] = false;
  EXPECT_EQ(world.text("confirm_password_reset", confirm), "null");
  EXPECT_FALSE(std::filesystem::exists(world.state().credentials_path));
  EXPECT_FALSE(load_preferences(world.state().config_dir).remember_credentials);
}

TEST(Bootstrap, SignedOut) {
  test::PlatformWorld world;
  ASSERT_TRUE(update_remembered_accounts(world.state().credentials_path, "b@m.c", "2", true));
  ASSERT_TRUE(update_remembered_accounts(world.state().credentials_path, "a@m.c", "1", true));
  EXPECT_EQ(
      world.text("bootstrap"),
      R"({"authenticated":false,"user":null,"preview_enabled":false,"remember_credentials":true,"remembered_email":"a@m.c","remembered_password":"1","saved_accounts":["a@m.c","b@m.c"],"auto_login":true})");
  EXPECT_TRUE(world.platform().journal().empty());
  // With remembering off, the accounts stored above are left out of the answer, passwords
  // included. The file does not mention `auto_login`, which then reads as true.
  write_file(world / "preferences.json", R"({"remember_credentials":false})");
  EXPECT_EQ(
      world.text("bootstrap"),
      R"({"authenticated":false,"user":null,"preview_enabled":false,"remember_credentials":false,"remembered_email":"","remembered_password":"","saved_accounts":[],"auto_login":true})");
}

TEST(Bootstrap, SignedInClaimsReferralAndOpensSession) {
  test::PlatformWorld world;
  world.sign_in();
  // Twenty bytes, the shortest length that is accepted.
  write_file(world / "pending-referral.json", referral(std::string(20, 'c')));
  // The claim fails once: the file stays for the next start.
  world.platform().script("POST", "/api/v1/agent/referral/claim", FakePlatform::json_reply(500, {{"code", "BUSY"}}));
  const std::string answer = world.text("bootstrap");
  // 70 is the length of the expected prefix, which ends right after `false`. A different address
  // in the expected text needs a different number.
  EXPECT_EQ(answer.substr(0, 70), R"({"authenticated":true,"user":{"email":"user@mail.com","is_admin":false)");
  EXPECT_TRUE(std::filesystem::exists(world / "pending-referral.json"));
  // A failed claim does not hold up the start: the opened session is still reported, and the
  // diagnostic policy is still fetched.
  EXPECT_EQ(world.platform().count("POST", "/api/v1/auth/session-opened"), 1u);
  EXPECT_EQ(world.platform().count("GET", "/api/v1/diagnostics/desktop-policy?version=1.3.54"), 1u);

  // The next start claims again, and only then is the file removed.
  const size_t first_start = world.platform().journal().size();
  world.text("bootstrap");
  EXPECT_FALSE(std::filesystem::exists(world / "pending-referral.json"));
  // The last entry is the session report, so the claim was sent before it.
  EXPECT_EQ(world.platform().journal().back().target, "/api/v1/auth/session-opened");
  auto journal = world.platform().journal();
  size_t claims = 0;
  for (size_t i = first_start; i < journal.size(); ++i) {
    if (journal[i].target == "/api/v1/agent/referral/claim") {
      EXPECT_EQ(journal[i].body, R"({"referral_claim":"cccccccccccccccccccc"})");
      ++claims;
    }
  }
  EXPECT_EQ(claims, 1u);

  // An invalid referral file is left alone and changes nothing.
  write_file(world / "pending-referral.json", "{");
  // Start-up carries on with a bad referral file, while a sign-in with one is refused before it is
  // sent.
  EXPECT_PRED2(begins, world.text("bootstrap"), R"({"authenticated":true,)");
  EXPECT_TRUE(std::filesystem::exists(world / "pending-referral.json"));
}

TEST(Bootstrap, MeWithoutUser) {
  test::PlatformWorld world;
  world.sign_in();
  // A successful reply without a user keeps the session, and the answer has null there and does
  // not fall back on the stored address.
  world.platform().script("GET", "/api/v1/auth/me", FakePlatform::json_reply(200, {{"ok", true}}));
  EXPECT_PRED2(begins, world.text("bootstrap"), R"({"authenticated":true,"user":null,)");
}

TEST(Bootstrap, OfflineTrustsTheStoredSession) {
  test::PlatformWorld world;
  auto s = world.sign_in();
  // Set by hand to differ from the platform's account, which is no administrator, so a true
  // `is_admin` in the answer shows that it came from the stored session.
  s.is_admin = true;
  world.state().session.current.set(s);
  // Port 1 stands for a platform that cannot be reached. A reopened world starts with a state of
  // its own, so the session has to be set once more afterwards.
  world.reopen("http://127.0.0.1:1");
  world.state().session.current.set(s);
  write_file(world / "pending-referral.json", referral(std::string(20, 'c')));
  EXPECT_PRED2(begins, world.text("bootstrap"),
               R"({"authenticated":true,"user":{"email":"user@mail.com","is_admin":true},)");
  EXPECT_TRUE(std::filesystem::exists(world / "pending-referral.json"));
}

TEST(Bootstrap, RevokedSessionSignsOut) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  ASSERT_TRUE(std::filesystem::exists(world / "session.dat"));
  // Must come after the login, because completing a sign-in clears this cache.
  world.state().catalog.replies.set({{"k", Json(1)}});
  // A refusal by the platform ends the session in memory and on disk, unlike the failed connection
  // in the test above, which leaves the user signed in.
  world.platform().revoke_session();
  EXPECT_PRED2(begins, world.text("bootstrap"), R"({"authenticated":false,"user":null,)");
  EXPECT_FALSE(world.state().session.current.copy());
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  EXPECT_EQ(world.state().catalog.replies.copy().size(), 1u);  // only the session goes
}

TEST(Bootstrap, AutomaticSignInSurvivesARestart) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  // Acts as a restart: the state is built anew, so the session can come only from session.dat.
  world.reopen();
  ASSERT_TRUE(world.state().session.current.copy());
  EXPECT_PRED2(begins, world.text("bootstrap"), R"({"authenticated":true,"user":{"email":")");

  // Without automatic sign-in a restart starts signed out.
  ASSERT_PRED2(begins, world.text("login", login_args("user@mail.com", "secret", true, false)), "{");
  world.reopen();
  // The first login had left a file that would sign the user in here; the second one must have
  // deleted it.
  EXPECT_FALSE(world.state().session.current.copy());
}

TEST(ValidateSession, Answers) {
  test::PlatformWorld world;
  // Without a session the answer is known locally, so no request is made.
  EXPECT_EQ(world.text("validate_session"), R"({"valid":false})");
  EXPECT_TRUE(world.platform().journal().empty());
  world.sign_in();
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  // A server error says nothing about the session, so the command fails with the reply's content
  // and the user stays signed in. The revoked session further down is a definite refusal, and that
  // one does sign out.
  world.platform().script("GET", "/api/v1/auth/me", FakePlatform::json_reply(500, {{"code", "DOWN"}}));
  EXPECT_EQ(world.text("validate_session"), R"({"code":"DOWN"})");
  EXPECT_TRUE(world.state().session.current.copy());
  world.platform().revoke_session();
  EXPECT_EQ(world.text("validate_session"), R"({"valid":false})");
  EXPECT_FALSE(world.state().session.current.copy());

  // A new sign-in is needed because the revocation dropped the session. The copy is kept so that
  // it can be set again after the reopen.
  auto s = world.sign_in();
  world.reopen("http://127.0.0.1:1");
  world.state().session.current.set(s);
  // An unreachable platform gives an error and not `valid` false, so a caller must not read this
  // result as signed out.
  EXPECT_EQ(world.text("validate_session"), "error sending request for url (http://127.0.0.1:1/api/v1/auth/me)");
  EXPECT_TRUE(world.state().session.current.copy());
}

TEST(Logout, SignsOutLocallyEvenOffline) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  // Written after the login, because the login saves preferences itself and could replace this
  // file.
  write_file(world / "preferences.json", R"({"preview_enabled":true})");
  world.state().catalog.replies.set({{"k", Json(1)}});
  DesktopDiagnosticPolicy on;
  on.enabled = true;
  on.device_sampled = true;
  apply_diagnostic_policy(world.state().diagnostics, on);
  // Taken before the reopen, so that the same session can be put into the new state.
  auto session = world.state().session.current.copy();
  world.reopen("http://127.0.0.1:1");
  world.state().session.current.set(session);
  // Applied again because the reopened world has its own diagnostics state, and the check below
  // needs a policy that is on for the sign-out to turn off.
  apply_diagnostic_policy(world.state().diagnostics, on);
  // The platform cannot be told, yet the command succeeds: the local clean-up does not depend on a
  // reply.
  EXPECT_EQ(world.text("logout"), "null");
  EXPECT_FALSE(world.state().session.current.copy());
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
  EXPECT_TRUE(world.state().catalog.replies.copy().empty());
  EXPECT_FALSE(current_diagnostic_policy(world.state().diagnostics).enabled);
  EXPECT_FALSE(load_preferences(world.state().config_dir).preview_enabled);
  EXPECT_TRUE(std::filesystem::exists(world.state().credentials_path));  // remembered accounts stay

  // Signed out: nothing is sent.
  world.reopen();
  EXPECT_EQ(world.text("logout"), "null");
  EXPECT_TRUE(world.platform().journal().size() == 1u);  // only the earlier login
}

TEST(DiagnosticPolicySync, AppliedWhenTheVersionMoves) {
  test::PlatformWorld world;
  world.sign_in();
  // Version 4 differs from the one in the session, and that difference is what sets off the policy
  // request.
  world.platform().script("GET", "/api/v1/auth/me",
                          FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 4}}));
  // The version that gets stored is the 5 from this reply and not the 4 that set off the request.
  // The interval of 0 decodes as it is and becomes 1 when the policy is applied.
  world.platform().script(
      "GET", "/api/v1/diagnostics/desktop-policy?version=1.3.54",
      FakePlatform::json_reply(
          200, {{"policy", {{"enabled", true}, {"device_sampled", true}, {"upload_interval_minutes", 0}}},
                {"policy_version", 5}}));
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_TRUE(current_diagnostic_policy(world.state().diagnostics).enabled);
  EXPECT_EQ(current_diagnostic_policy(world.state().diagnostics).upload_interval_minutes, 1u);
  EXPECT_EQ(world.state().session.current.copy()->diagnostics_policy_version, 5u);
  EXPECT_EQ(desktop::load_session(world / "session.dat")->diagnostics_policy_version, 5u);

  // The same version again: no policy request.
  world.platform().script("GET", "/api/v1/auth/me",
                          FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 5}}));
  // Drops the first round's requests, so the count of 1 stands for the `auth/me` call alone. Had 4
  // been stored in the first round, 5 would look like a new version here and the policy would be
  // fetched again.
  world.platform().clear_journal();
  EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
  EXPECT_EQ(world.platform().journal().size(), 1u);
}

// While the policy version is being saved, a sign-out or a refresh overtakes
// the save: session.dat ends as memory ends, never with what was there
// before.
TEST(DiagnosticPolicySync, ASignOutDuringTheSaveIsNotUndone) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  // Reports a version that the session does not have yet, so that the check goes on to save one;
  // otherwise the guard would have no save to overtake.
  world.platform().script("GET", "/api/v1/auth/me",
                          FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 4}}));
  std::string logged_out;
  {
    test::OvertakeFirstSave overtake(world.state(), [&] { logged_out = world.text("logout"); });
    // Still true although the user signs out meanwhile: the answer reflects what the platform
    // replied before the save began.
    EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
    ASSERT_TRUE(overtake.finish());
  }
  EXPECT_EQ(logged_out, "null");
  EXPECT_FALSE(world.state().session.current.copy());
  EXPECT_FALSE(std::filesystem::exists(world / "session.dat"));
}

TEST(DiagnosticPolicySync, ARefreshDuringTheSaveKeepsItsTokensInTheFile) {
  test::PlatformWorld world;
  ASSERT_PRED2(begins, world.text("login", login_args()), "{");
  world.platform().script("GET", "/api/v1/auth/me",
                          FakePlatform::json_reply(200, {{"user", Json::object()}, {"diagnostics_policy_version", 4}}));
  world.platform().script("GET", "/api/v1/diagnostics/desktop-policy?version=1.3.54",
                          FakePlatform::json_reply(200, {{"policy", Json::object()}, {"policy_version", 5}}));
  // The Result needs some value to start with; the lambda replaces it, and it is read only after
  // finish() has been checked.
  Result<Json> refreshed = Json();
  {
    test::OvertakeFirstSave overtake(world.state(), [&] {
      // Rotated inside the lambda and not before validate_session: the token then goes stale once
      // the policy has been fetched, so the refresh falls in the middle of the save.
      world.platform().rotate_access_token();
      refreshed = send_authorized_request(world.state(), "GET", "/api/v1/agent/status", std::nullopt);
    });
    EXPECT_EQ(world.text("validate_session"), R"({"valid":true})");
    ASSERT_TRUE(overtake.finish());
  }
  ASSERT_TRUE(refreshed) << refreshed.error().message();
  // copy() returns a temporary, so the session is taken by value; a reference into it would dangle
  // after this line.
  const auto session = *world.state().session.current.copy();
  EXPECT_EQ(session.access_token, world.platform().access_token());
  EXPECT_EQ(session.refresh_token, world.platform().refresh_token());
  // Both changes have to survive: the tokens from the refresh and the version from the policy
  // reply. A save that wrote back the session it had started with would lose the new tokens.
  EXPECT_EQ(session.diagnostics_policy_version, 5u);
  EXPECT_EQ(*desktop::load_session(world / "session.dat"), session);
}

}  // namespace
}  // namespace tovik::desktop
