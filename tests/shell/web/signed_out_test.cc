// The signed-out window as a person uses it: sign-in (remembered accounts,
// refusals, a replacement device), registration, the two-step password
// reset, and the window's size at every change of the sign-in state.
#include <gtest/gtest.h>

#include "desktop/diagnostics/store.h"
#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

// On the tests' 1366x768 screen.
constexpr std::pair<int, int> kSignedOut{440, 688};
// The two sizes differ in width and in height, so a wait for one cannot be met by a window that
// still has the other.
constexpr std::pair<int, int> kSignedIn{980, 680};

// Evaluated inside the page. A comparison yields plain false while the attribute is missing or
// holds another phase, so wait_for can poll it from the moment the page opens.
constexpr char kPhaseSignedIn[] = "document.body.dataset.phase === 'signed-in'";
constexpr char kPhaseSignedOut[] = "document.body.dataset.phase === 'signed-out'";

// Needs the sign-in form on show. A failed ASSERT here returns from this helper alone, not from
// the test that called it, so the caller runs on and its next check fails too.
void sign_in(PageWorld& page, const std::string& email, const std::string& password, bool auto_login) {
  ASSERT_TRUE(page.type("#signin-email", email));
  ASSERT_TRUE(page.type("#signin-password", password));
  // The checkbox can be in either state when the form appears, so its state is read first. A click
  // toggles it: found checked with auto_login false, it gets one click; found unchecked, it gets
  // none.
  auto checked = page.eval("document.querySelector('#signin-auto').checked");
  ASSERT_TRUE(checked);
  if (checked->get<bool>() != auto_login) {
    ASSERT_TRUE(page.click("label[for='signin-auto']"));
  }
  ASSERT_TRUE(page.click("#signin-submit"));
  // Waiting for the phase keeps the caller from acting on a half-finished sign-in. On a timeout
  // the form's text goes into the failure, which shows any refusal the page displayed.
  ASSERT_TRUE(page.wait_for(kPhaseSignedIn)) << page.text("#signin-form");
}

// Needs a signed-in page. The menu item can be clicked after the account button has opened the
// menu, hence click_when_shown; returning once the phase has changed lets the caller use the
// sign-in form at once.
void sign_out(PageWorld& page) {
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#menu-sign-out"));
  ASSERT_TRUE(page.wait_for(kPhaseSignedOut));
}

// Two accounts sign in and out in turn, so the page has an order to remember, then the older one
// is picked from the list and signed in without typing.
TEST(SignIn, RemembersAccountsAndSignsInWithAChosenOne) {
  PageWorld page;
  page.platform().add_account({"li.na@example.com", "first-secret", {{"is_admin", false}}, std::nullopt});
  page.platform().add_account({"wang.fang@example.com", "second-secret", {{"is_admin", false}}, std::nullopt});
  page.open();
  ASSERT_TRUE(page.wait_for_viewport(kSignedOut));
  EXPECT_FALSE(page.visible("#saved-accounts-button")) << "nothing is remembered yet";
  page.screenshot("sign-in");

  // Automatic sign-in is off for both accounts, yet their passwords are expected back in the form
  // below: remembering an account does not depend on that box.
  sign_in(page, "li.na@example.com", "first-secret", /*auto_login=*/false);
  EXPECT_TRUE(page.wait_for_viewport(kSignedIn));
  EXPECT_EQ(page.text(".titlebar-email"), "li.na@example.com");
  sign_out(page);
  EXPECT_TRUE(page.wait_for_viewport(kSignedOut));
  // This second sign-in makes wang.fang the most recent account, which decides both what fills the
  // form and the order of the list.
  sign_in(page, "wang.fang@example.com", "second-secret", /*auto_login=*/false);
  sign_out(page);

  // The last account fills the form; the other is one choice away.
  auto filled =
      page.eval("[document.querySelector('#signin-email').value, document.querySelector('#signin-password').value]");
  // eval's result can be empty, so it is checked before it is dereferenced on the next line.
  ASSERT_TRUE(filled);
  EXPECT_EQ(*filled, json::Json::parse(R"(["wang.fang@example.com","second-secret"])"));
  ASSERT_TRUE(page.click("#saved-accounts-button"));
  // The newest comes first: li.na signed in before wang.fang, so she is listed second.
  EXPECT_EQ(page.text("#saved-accounts"), "wang.fang@example.com\nli.na@example.com");
  page.screenshot("remembered-accounts");
  // The row is found by its address and not by its position, so this step holds even if the order
  // checked above changes.
  ASSERT_TRUE(page.click("#saved-accounts li[data-email='li.na@example.com']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#signin-password').value === 'first-secret'"))
      << "the chosen account's password comes from saved_account";
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for(kPhaseSignedIn));
  EXPECT_EQ(page.text(".titlebar-email"), "li.na@example.com");
  EXPECT_TRUE(page.wait_for_viewport(kSignedIn));
}

// The form is filled by a real sign-in and sign-out first, because a password typed by hand would
// not be a remembered one.
TEST(SignIn, EditingARememberedAddressDropsItsPassword) {
  PageWorld page;
  page.platform().add_account({"li.na@example.com", "first-secret", {{"is_admin", false}}, std::nullopt});
  page.open();
  sign_in(page, "li.na@example.com", "first-secret", false);
  sign_out(page);
  // Proves that the password was there to begin with; without this the empty value expected below
  // would also pass on a form that was never filled.
  ASSERT_EQ(page.eval("document.querySelector('#signin-password').value").value(), "first-secret");
  ASSERT_TRUE(page.type("#signin-email", "li.na2@example.com"));
  EXPECT_EQ(page.eval("document.querySelector('#signin-password').value").value(), "")
      << "another address must not be sent with this account's password";
}

// What the page shows for each kind of refusal: the platform's message when
// it answers JSON, the whole text when it does not.
TEST(SignIn, ShowsWhyASignInWasRefused) {
  // The first three fields make up the platform's scripted reply, and shown is the exact text the
  // form must display for it.
  struct Case {
    int status;
    std::string body;
    std::string content_type;
    std::string shown;
  };
  const Case cases[] = {
      {401, R"({"code":"INVALID_CREDENTIALS","message":"邮箱或密码错误"})", "application/json", "邮箱或密码错误"},
      {403, R"({"code":"ACCOUNT_LOCKED","message":"账号已被冻结，请联系客服"})", "application/json",
       "账号已被冻结，请联系客服"},
      // A proxy's own page: the program wraps it as {"message": text}.
      {502, "Bad Gateway", "text/plain", "Bad Gateway"},
  };
  PageWorld page;
  page.platform().add_account({"li.na@example.com", "right", {{"is_admin", false}}, std::nullopt});
  // Replies for the same method and path are used up in the order they are scripted, so the submit
  // in round i below gets cases[i]. The two loops must run over the same array in the same order.
  for (const Case& c : cases) {
    FakePlatform::Reply reply;
    reply.status = c.status;
    reply.body = c.body;
    reply.content_type = c.content_type;
    page.platform().script("POST", "/api/v1/auth/login", reply);
  }
  page.open();
  for (size_t i = 0; i < std::size(cases); ++i) {
    // Adds the case's index to any failure in this round, since the rounds share the same lines.
    SCOPED_TRACE(i);
    // Both fields are typed again each round, so the test does not depend on what a refusal leaves
    // in the form.
    ASSERT_TRUE(page.type("#signin-email", "li.na@example.com"));
    ASSERT_TRUE(page.type("#signin-password", "wrong"));
    ASSERT_TRUE(page.click("#signin-submit"));
    // The submit hides the last refusal at once; this one's answer shows it.
    ASSERT_TRUE(page.wait_for("document.querySelector('#signin-form .message-error')?.hidden === false"));
    EXPECT_EQ(page.text("#signin-form .message-error"), cases[i].shown);
    EXPECT_EQ(page.eval("document.body.dataset.phase").value(), "signed-out");
    // The button is disabled while a sign-in is under way. The next round must not start before it
    // is enabled again, or its click would send nothing and a scripted reply would be left over.
    ASSERT_TRUE(page.wait_for("!document.querySelector('#signin-submit').disabled"));
    if (i == 0) page.screenshot("wrong-password");
  }
  EXPECT_EQ(page.viewport(), kSignedOut) << "a refused sign-in leaves the window as it was";
  // The size alone would not reveal a repeated call that sets the same mode again; the count does.
  // It stays at one through three refusals.
  EXPECT_EQ(page.calls("set_window_mode"), 1);
}

// One form serves both steps: the first submit, with the right password, brings up the replacement
// section, and a later submit of the same form carries the emailed code.
TEST(SignIn, ConfirmsAReplacementDeviceWithAnEmailCode) {
  PageWorld page;
  // The last field makes the platform ask for this code before it lets the device in; the other
  // tests pass std::nullopt there and sign in with the password alone.
  page.platform().add_account({"li.na@example.com", "secret", {{"is_admin", false}}, std::string("246810")});
  page.open();
  ASSERT_TRUE(page.type("#signin-email", "li.na@example.com"));
  ASSERT_TRUE(page.type("#signin-password", "secret"));
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for("!document.querySelector('#replacement').hidden"));
  EXPECT_NE(page.text("#replacement-notice").find("li.na@example.com"), std::string::npos);
  // The button keeps its id and changes its label, which is why the steps below go on clicking
  // #signin-submit.
  EXPECT_EQ(page.text("#signin-submit"), "验证并登录");
  EXPECT_FALSE(page.visible("#signin-form .message-error")) << "the platform's code is no message for a person";

  ASSERT_TRUE(page.click("#replacement-send-code"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#signin-form .message-success') !== null"));
  page.screenshot("replacement-device");
  // The journal is held in a local so that begin, end and the iterator found all belong to one
  // container. It is a snapshot and must be taken again to see later requests.
  auto journal = page.platform().journal();
  auto code_request =
      std::find_if(journal.begin(), journal.end(), [](auto& e) { return e.target == "/api/v1/auth/email-code"; });
  ASSERT_NE(code_request, journal.end());
  auto code_body = json::Json::parse(code_request->body);
  EXPECT_EQ(code_body["email"], "li.na@example.com");
  EXPECT_EQ(code_body["purpose"], "device_replacement");

  // Without the code the page asks for it and sends nothing.
  const size_t logins = page.platform().count("POST", "/api/v1/auth/login");
  // The count was taken just before this click and is compared after it, so the earlier submit
  // that brought up the replacement section does not matter.
  ASSERT_TRUE(page.click("#signin-submit"));
  EXPECT_EQ(page.text("#signin-form .message-error"), "请填写邮箱收到的验证码");
  EXPECT_EQ(page.platform().count("POST", "/api/v1/auth/login"), logins);

  ASSERT_TRUE(page.type("#replacement-code", "246810"));
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for(kPhaseSignedIn)) << page.text("#signin-form");
  // A fresh snapshot, searched from the back: the first login request was sent before any code was
  // typed, and the last one must carry it.
  journal = page.platform().journal();
  auto last_login =
      std::find_if(journal.rbegin(), journal.rend(), [](auto& e) { return e.target == "/api/v1/auth/login"; });
  ASSERT_NE(last_login, journal.rend());
  EXPECT_EQ(json::Json::parse(last_login->body)["replacement_code"], "246810");
  EXPECT_TRUE(page.wait_for_viewport(kSignedIn));
}

// The mismatched passwords come first, so the same filled form shows that the page stops the
// request itself and then sends it once the repeat is corrected.
TEST(Register, SendsTheCodesAndSignsTheNewAccountIn) {
  PageWorld page;
  page.open();
  ASSERT_TRUE(page.click("#go-register"));
  ASSERT_TRUE(page.type("#register-email", "new.user@example.com"));
  ASSERT_TRUE(page.click("#register-send-code"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#register-form .message-success') !== null"));
  ASSERT_TRUE(page.type("#register-code", "135790"));
  ASSERT_TRUE(page.type("#register-password", "new-secret"));
  ASSERT_TRUE(page.type("#register-password-again", "other"));
  ASSERT_TRUE(page.click("#register-submit"));
  EXPECT_EQ(page.text("#register-form .message-error"), "两次输入的密码不一致");
  // The mismatch is caught in the page: the message appears and the platform has seen no
  // registration at all.
  EXPECT_EQ(page.platform().count("POST", "/api/v1/auth/register"), 0u);
  // Typing replaces what the field held. Were it appended to "other", the two passwords would
  // still differ and the form would be refused again.
  ASSERT_TRUE(page.type("#register-password-again", "new-secret"));
  ASSERT_TRUE(page.type("#register-invitation", "TVK8K2M9"));
  page.screenshot("register");
  ASSERT_TRUE(page.click("#register-submit"));
  ASSERT_TRUE(page.wait_for(kPhaseSignedIn)) << page.text("#register-form");
  EXPECT_TRUE(page.wait_for_viewport(kSignedIn));

  // Both start as null and are filled from the journal, where a later request to the same path
  // overwrites an earlier one. A request that was never sent leaves null, and the comparisons
  // below fail.
  json::Json code, registration;
  for (const auto& e : page.platform().journal()) {
    if (e.target == "/api/v1/auth/email-code") code = json::Json::parse(e.body);
    if (e.target == "/api/v1/auth/register") registration = json::Json::parse(e.body);
  }
  EXPECT_EQ(code["purpose"], "register");
  EXPECT_EQ(code["email"], "new.user@example.com");
  EXPECT_EQ(registration["email"], "new.user@example.com");
  EXPECT_EQ(registration["code"], "135790");
  EXPECT_EQ(registration["password"], "new-secret");
  EXPECT_EQ(registration["invitation_code"], "TVK8K2M9");
}

// A sign-in or a registration through the form takes the platform's
// diagnostics policy for the user at once, as a start with a saved sign-in
// does: a tool opened right after records under it, not under the
// signed-out default.
enum class FormSignIn { kSignIn, kRegister };

// GoogleTest finds this by argument-dependent lookup, so it must stay in the enum's namespace.
// With it a failing parameter prints as a word and not as a number or bytes.
void PrintTo(FormSignIn form, std::ostream* out) { *out << (form == FormSignIn::kSignIn ? "sign-in" : "registration"); }

// Holds nothing of its own; TEST_P needs a fixture class to carry the parameter, and each test
// builds its own PageWorld.
class FreshSession : public ::testing::TestWithParam<FormSignIn> {};

TEST_P(FreshSession, TakesThePlatformsDiagnosticsPolicyAtOnce) {
  // The query is part of the path that is scripted and counted, so this version must be the one
  // the program sends. If the two differ, the scripted policy is not served and the count stays at
  // zero.
  constexpr char kPolicy[] = "/api/v1/diagnostics/desktop-policy?version=1.3.54";
  PageWorld page;
  page.platform().add_account({"li.na@example.com", "secret", {{"is_admin", false}}, std::nullopt});
  // Both scripted replies name policy version 3, so the session's answer and the policy agree. The
  // registration case gets li.na's address here as well, which does no harm because no check looks
  // at it.
  page.platform().script("GET", "/api/v1/auth/me",
                         FakePlatform::json_reply(200, {{"user", {{"email", "li.na@example.com"}, {"is_admin", false}}},
                                                        {"diagnostics_policy_version", 3}}),
                         -1);
  page.platform().script(
      "GET", kPolicy,
      FakePlatform::json_reply(200,
                               {{"policy", {{"enabled", true}, {"device_sampled", true}, {"sample_rate_bps", 10000}}},
                                {"policy_version", 3}}),
      -1);
  page.open();
  // The starting point: the policy is off while signed out, so finding it on later shows that the
  // sign-in brought it.
  ASSERT_FALSE(desktop::current_diagnostic_policy(page.state().diagnostics).enabled);
  if (GetParam() == FormSignIn::kSignIn) {
    ASSERT_TRUE(page.type("#signin-email", "li.na@example.com"));
    ASSERT_TRUE(page.type("#signin-password", "secret"));
    ASSERT_TRUE(page.click("#signin-submit"));
  } else {
    ASSERT_TRUE(page.click("#go-register"));
    // No code is requested first; this test is about what follows a registration, and sending the
    // code has its own test.
    ASSERT_TRUE(page.type("#register-email", "new.user@example.com"));
    ASSERT_TRUE(page.type("#register-code", "135790"));
    ASSERT_TRUE(page.type("#register-password", "new-secret"));
    ASSERT_TRUE(page.type("#register-password-again", "new-secret"));
    ASSERT_TRUE(page.click("#register-submit"));
  }
  ASSERT_TRUE(page.wait_for(kPhaseSignedIn));
  // Polled, because the policy may arrive after the page has already changed its phase.
  EXPECT_TRUE(page.until([&] { return desktop::current_diagnostic_policy(page.state().diagnostics).enabled; }))
      << "the policy in force is still the signed-out default";
  // Exactly one fetch: none would mean that the policy came from elsewhere, and two that the
  // sign-in asked for it twice.
  EXPECT_EQ(page.platform().count("GET", kPolicy), 1u);
  EXPECT_TRUE(desktop::tool_diagnostics_policy(page.state().diagnostics).enabled) << "and a launch records under it";
}

INSTANTIATE_TEST_SUITE_P(Forms, FreshSession, ::testing::Values(FormSignIn::kSignIn, FormSignIn::kRegister),
                         [](const auto& info) {
                           // These become part of the test's name, where GoogleTest allows no
                           // hyphen, so PrintTo's "sign-in" could not be used here.
                           return std::string(info.param == FormSignIn::kSignIn ? "SignIn" : "Register");
                         });

TEST(PasswordReset, VerifiesTheAddressThenSetsTheNewPassword) {
  PageWorld page;
  page.platform().add_account({"li.na@example.com", "old", {{"is_admin", false}}, std::nullopt});
  page.open();
  // The address is typed on the sign-in form and then expected in the reset form, so moving
  // between the forms must carry it over.
  ASSERT_TRUE(page.type("#signin-email", "li.na@example.com"));
  ASSERT_TRUE(page.click("#go-reset"));
  EXPECT_EQ(page.eval("document.querySelector('#reset-email').value").value(), "li.na@example.com");
  ASSERT_TRUE(page.click("#reset-send-code"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#reset-form .message-success') !== null"));

  // A wrong code: the platform's text, and the first step stays.
  page.platform().script("POST", "/api/v1/auth/password-reset/verify",
                         FakePlatform::json_reply(400, {{"code", "INVALID_CODE"}, {"message", "验证码不正确"}}));
  ASSERT_TRUE(page.type("#reset-code", "000000"));
  ASSERT_TRUE(page.click("#reset-verify"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#reset-form .message-error') !== null"));
  EXPECT_EQ(page.text("#reset-form .message-error"), "验证码不正确");
  page.screenshot("reset-step-1");

  // The scripted refusal was spent on the first attempt, so this one gets the platform's ordinary
  // answer. The second form is the sign that the code was accepted.
  ASSERT_TRUE(page.type("#reset-code", "112233"));
  ASSERT_TRUE(page.click("#reset-verify"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#reset-form-2') !== null"));
  ASSERT_TRUE(page.type("#reset-password", "brand-new"));
  ASSERT_TRUE(page.type("#reset-password-again", "brand-new"));
  page.screenshot("reset-step-2");
  ASSERT_TRUE(page.click("#reset-confirm"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#signin-notice') !== null"));
  EXPECT_EQ(page.text("#signin-notice"), "密码已重置，请使用新密码登录");
  // The reset does not sign the user in. It returns to the sign-in form with the address and the
  // new password filled in, ready to submit.
  EXPECT_EQ(
      page.eval("[document.querySelector('#signin-email').value, document.querySelector('#signin-password').value]")
          .value(),
      json::Json::parse(R"(["li.na@example.com","brand-new"])"));

  std::string token;
  json::Json confirm, code;
  for (const auto& e : page.platform().journal()) {
    if (e.target == "/api/v1/auth/email-code") code = json::Json::parse(e.body);
    if (e.target == "/api/v1/auth/password-reset/confirm") confirm = json::Json::parse(e.body);
  }
  EXPECT_EQ(code["purpose"], "reset_password");
  EXPECT_EQ(confirm["new_password"], "brand-new");
  // The type is tested first because && stops there: get<std::string>() on a missing or null token
  // would throw and hide the message below.
  EXPECT_TRUE(confirm["reset_token"].is_string() && confirm["reset_token"].get<std::string>().starts_with("reset-"))
      << "the token comes from the verification's reply: " << confirm.dump();
}

}  // namespace
}  // namespace tovik::test
