// The window's own parts: the title bar's buttons, the close request with
// its guard, the update offer and its progress, and the keyboard.
#include <gtest/gtest.h>

#include "tests/shell/web/page_world.h"

namespace tovik::test {
namespace {

using json::Json;

// The saved sign-in and the platform's account must name the same user, so both take the address
// from here.
constexpr char kUser[] = "li.na@example.com";
// The dialog is in the document just while it is open, so the tests wait for this to turn true and
// for the element to be null again after closing.
constexpr char kDialogShown[] = "document.querySelector('#close-dialog') !== null";

PageWorld::Options signed_in() { return PageWorld::signed_in(kUser); }

// Types no credentials, so the page must have been built with signed_in(). A PageWorld without a
// saved sign-in would stay signed out and the wait would fail.
void open_signed_in(PageWorld& page) {
  page.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
  page.open();
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'"));
}

// A release that is neither downloaded nor downloading; tests set ready themselves. The size is 50
// MiB (50 x 1024 x 1024 = 52428800), the same figure the progress events give as their total.
Json release(bool mandatory) {
  return {{"version", "1.4.0"},     {"notes", "· 新增智能抠图\n· 下载更稳定"},
          {"mandatory", mandatory}, {"channel", "stable"},
          {"size", 52428800},       {"ready", false},
          {"downloading", false}};
}

// The dialog is raised twice, once from the page's button and once from the window manager, and
// answered differently each time, so both ways in and both answers are covered.
TEST(CloseGuard, AsksFirstAndExitsOnlyWhenConfirmed) {
  PageWorld page;
  page.open();
  ASSERT_TRUE(page.click("#titlebar-close"));
  ASSERT_TRUE(page.wait_for(kDialogShown)) << "the close request reaches the page";
  EXPECT_EQ(page.text("#close-dialog .dialog-title"), "退出Tovik Pellacor");
  page.screenshot("close-asks");
  ASSERT_TRUE(page.click("#close-dialog [data-action='cancel']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#close-dialog') === null"));
  // Cancelling must leave the program running, and the exit command must not have been called even
  // once.
  EXPECT_FALSE(page.exit_code().has_value());
  EXPECT_EQ(page.calls("exit_desktop_app"), 0);

  // The window manager's close (Alt+F4) is the same request.
  ASSERT_TRUE(page.keys({"windowactivate", "--sync", std::to_string(page.window_id())}));
  // The keys go to the active window, so the window is activated and waited for just before this.
  ASSERT_TRUE(page.keys({"key", "alt+F4"}));
  ASSERT_TRUE(page.wait_for(kDialogShown));
  ASSERT_TRUE(page.click("#close-dialog [data-action='exit']"));
  // The exit command is handled after the click returns, so the exit code is polled until it is
  // there.
  ASSERT_TRUE(page.until([&] { return page.exit_code().has_value(); }));
  EXPECT_EQ(page.exit_code(), 0);
  // One call in all: the cancelled dialog added none and the confirmed one did not ask twice.
  EXPECT_EQ(page.calls("exit_desktop_app"), 1);
}

TEST(CloseGuard, WhileAnUpdateInstallsOnlySaysWhyTheWindowStays) {
  PageWorld page(signed_in());
  open_signed_in(page);
  // What the program says once the install has begun.
  page.emit("desktop-update-progress", {{"downloaded", 52428800}, {"total", 52428800}, {"phase", "install"}});
  // The event has to reach the page before the close button is clicked; otherwise the ordinary
  // exit question would come up. The title bar's text shows that it has.
  ASSERT_TRUE(page.wait_for("document.querySelector('#titlebar-update')?.textContent === '正在安装更新'"));
  ASSERT_TRUE(page.click("#titlebar-close"));
  ASSERT_TRUE(page.wait_for(kDialogShown));
  EXPECT_EQ(page.text("#close-dialog .dialog-title"), "正在安装更新");
  EXPECT_FALSE(page.visible("#close-dialog [data-action='exit']")) << "no way to exit in the middle of an install";
  page.screenshot("close-while-installing");
  // This button just closes the notice; the checks below make sure that it does not lead to an
  // exit.
  ASSERT_TRUE(page.click("#close-dialog [data-action='ok']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#close-dialog') === null"));
  EXPECT_FALSE(page.exit_code().has_value());
  EXPECT_EQ(page.calls("exit_desktop_app"), 0);
}

TEST(Update, AReadyUpdateIsOfferedForInstall) {
  PageWorld page(signed_in());
  open_signed_in(page);
  // The percentage comes from the two byte counts: 20971520 / 52428800 = 0.4, which the title bar
  // shows as 40%.
  page.emit("desktop-update-state",
            {{"phase", "downloading"}, {"update", release(false)}, {"downloaded", 20971520}, {"total", 52428800}});
  ASSERT_TRUE(page.wait_for("document.querySelector('#titlebar-update-download')?.textContent === '正在下载更新 40%'"));

  // The ready flag is what differs from the release announced above; the phase in the event
  // changes along with it.
  Json ready = release(false);
  ready["ready"] = true;
  page.emit("desktop-update-state", {{"phase", "ready"}, {"update", ready}});
  ASSERT_TRUE(page.wait_for("document.querySelector('#update-dialog') !== null"));
  EXPECT_EQ(page.text("#update-dialog .update-version"), "新版本 1.4.0（当前 1.3.54）");
  EXPECT_EQ(page.text("#update-dialog .update-notes"), "· 新增智能抠图\n· 下载更稳定");
  page.screenshot("update-ready");
  // Putting the update off closes the prompt but does not drop the release: the title bar's button
  // below opens it again without a new event.
  ASSERT_TRUE(page.click("#update-dialog [data-action='later']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#update-dialog') === null"));

  // The title bar keeps the offer.
  ASSERT_TRUE(page.click("#titlebar-update"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#update-dialog') !== null"));
  ASSERT_TRUE(page.click("#update-dialog [data-action='install']"));
  ASSERT_TRUE(page.wait_for("document.querySelector('#update-dialog .message-error') !== null"));
  // The install's failure is shown in the prompt, which stays for a retry.
  const std::string why = page.command("install_desktop_update");
  EXPECT_EQ(page.text("#update-dialog .message-error"), "更新没有安装：" + why);
  EXPECT_EQ(page.eval("document.querySelector(\"#update-dialog [data-action='install']\").disabled").value(), false);
  // Counts the page's one click on install; the direct call above is not among them.
  EXPECT_EQ(page.calls("install_desktop_update"), 1);
}

// Runs signed out with no account at all, so the offer is shown to depend on the event and not on
// a sign-in.
TEST(Update, AMandatoryReleaseSaysSoAndCannotBePutOff) {
  PageWorld page;
  page.open();
  Json ready = release(true);
  ready["ready"] = true;
  page.emit("desktop-update-state", {{"phase", "ready"}, {"update", ready}});
  ASSERT_TRUE(page.wait_for("document.querySelector('#update-dialog') !== null"));
  EXPECT_EQ(page.text("#update-dialog [data-role='mandatory']"),
            "这是必须安装的更新，安装后才能继续使用Tovik Pellacor。");
  EXPECT_FALSE(page.visible("#update-dialog [data-action='later']"));
  ASSERT_TRUE(page.keys({"windowactivate", "--sync", std::to_string(page.window_id())}));
  // With the button for later gone, Escape is the other way out of the prompt, so it is tried as a
  // real key press.
  ASSERT_TRUE(page.keys({"key", "Escape"}));
  ASSERT_TRUE(page.wait_for("document.activeElement !== document.body"));
  EXPECT_TRUE(page.visible("#update-dialog")) << "Escape does not put a mandatory update off";
  page.screenshot("update-mandatory");
}

// After each change of the sign-in state the page asks for an update
// without a word; a failed check shows nothing.
TEST(Update, EachSignInAndSignOutChecksSilently) {
  PageWorld page;
  page.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
  page.open();
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-out'"));
  // The count rises by one at each step: 1 after the signed-out start, 2 after signing in, 3 after
  // signing out. Waiting for it before moving on ties each check to its own change of state.
  ASSERT_TRUE(page.until([&] { return page.calls("check_desktop_update") == 1; }));
  ASSERT_TRUE(page.type("#signin-email", kUser));
  ASSERT_TRUE(page.type("#signin-password", "secret"));
  ASSERT_TRUE(page.click("#signin-submit"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'"));
  ASSERT_TRUE(page.until([&] { return page.calls("check_desktop_update") == 2; }));
  ASSERT_TRUE(page.click("#account-button"));
  ASSERT_TRUE(page.click_when_shown("#menu-sign-out"));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-out'"));
  ASSERT_TRUE(page.until([&] { return page.calls("check_desktop_update") == 3; }));
  for (const Json& args : page.call_args("check_desktop_update")) EXPECT_EQ(args, Json::object());
  // The last check's answer is back a frame later.
  ASSERT_TRUE(page.eval("new Promise((done) => requestAnimationFrame(() => done(true)))"));
  // A toast or a prompt would break the silence; the toasts' text is printed so that a failure
  // shows what was said.
  EXPECT_EQ(page.eval("document.querySelectorAll('#toasts > *').length").value(), 0) << page.text("#toasts");
  EXPECT_FALSE(page.visible("#update-dialog"));
}

TEST(TitleBar, MinimisesMaximisesAndRestores) {
  PageWorld page(signed_in());
  open_signed_in(page);
  ASSERT_TRUE(page.wait_for_viewport({980, 680}));
  ASSERT_TRUE(page.click("#titlebar-maximize"));
  // The tests' whole screen, so the maximised page leaves no room for a frame or bar of the window
  // manager.
  ASSERT_TRUE(page.wait_for_viewport({1366, 768}));
  // The one button does both jobs, and its label names what the next click will do: restore while
  // maximised, maximise otherwise.
  EXPECT_EQ(page.eval("document.querySelector('#titlebar-maximize').getAttribute('aria-label')").value(), "还原");
  ASSERT_TRUE(page.click("#titlebar-maximize"));
  ASSERT_TRUE(page.wait_for_viewport({980, 680}));
  EXPECT_EQ(page.eval("document.querySelector('#titlebar-maximize').getAttribute('aria-label')").value(), "最大化");

  ASSERT_TRUE(page.click("#titlebar-minimize"));
  const uint32_t id = page.window_id();
  // A minimised window is read from the X server, because the page cannot report it by its size.
  // In the window manager's WM_STATE property, 3 stands for iconic.
  EXPECT_TRUE(page.until([&] { return page.x().wm_state(id) == 3u; })) << "the window is iconic";
}

TEST(TitleBar, TheSignedOutWindowHasNoMaximiseButton) {
  PageWorld page;
  page.open();
  EXPECT_TRUE(page.visible("#titlebar-minimize"));
  EXPECT_TRUE(page.visible("#titlebar-close"));
  EXPECT_FALSE(page.visible("#titlebar-maximize"));
}

// A person with a keyboard only: the sign-in form's order, Enter to send,
// Escape to leave a dialog.
TEST(Keyboard, SignsInAndLeavesADialogWithKeysAlone) {
  PageWorld page;
  page.platform().add_account({kUser, "secret", {{"is_admin", false}}, std::nullopt});
  page.open();
  // Keys go to whatever has the focus, so typing must wait for the field. No click is used to put
  // the focus there.
  ASSERT_TRUE(page.wait_for("document.activeElement?.id === 'signin-email'")) << "the form's first field has the focus";
  ASSERT_TRUE(page.keys({"windowactivate", "--sync", std::to_string(page.window_id())}));
  ASSERT_TRUE(page.keys({"type", "--delay", "15", kUser}));
  ASSERT_TRUE(page.keys({"key", "Tab"}));
  ASSERT_TRUE(page.wait_for("document.activeElement?.id === 'signin-password'"));
  ASSERT_TRUE(page.keys({"type", "--delay", "15", "secret"}));
  // Return is pressed in the password field, so the form has to submit without its button being
  // reached.
  ASSERT_TRUE(page.keys({"key", "Return"}));
  ASSERT_TRUE(page.wait_for("document.body.dataset.phase === 'signed-in'")) << page.text("#signin-form");
  EXPECT_EQ(page.text(".titlebar-email"), kUser);

  ASSERT_TRUE(page.keys({"key", "alt+F4"}));
  ASSERT_TRUE(page.wait_for(kDialogShown));
  ASSERT_TRUE(page.wait_for("document.querySelector('#close-dialog').contains(document.activeElement)"))
      << "the dialog takes the focus";
  // Tab stays inside the dialog.
  ASSERT_TRUE(page.keys({"key", "Tab", "Tab", "Tab"}));
  EXPECT_EQ(page.eval("document.querySelector('#close-dialog').contains(document.activeElement)").value(), true);
  // Escape here counts as cancelling: the dialog goes and the program keeps running, unlike the
  // mandatory update's prompt, which stays.
  ASSERT_TRUE(page.keys({"key", "Escape"}));
  ASSERT_TRUE(page.wait_for("document.querySelector('#close-dialog') === null"));
  EXPECT_FALSE(page.exit_code().has_value());
}

}  // namespace
}  // namespace tovik::test
