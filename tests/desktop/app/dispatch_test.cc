// The whole command table of the program, as the window's bridge reaches
// it: every name routes to its own handler (seen in the request it makes
// of the fake platform, or in its own answer), now-commands answer on the
// calling thread before the call returns, tasks on the pool, arguments
// are refused before anything is sent, and an unknown name runs nothing.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/app/subsystems.h"
#include "desktop/services/preferences.h"
#include "desktop/storage/current_root.h"
#include "tests/desktop/platform_world.h"
#include "tests/desktop/recording_window.h"
#include "tests/support/temp_dir.h"

namespace tovik::desktop {
namespace {

using test::FakePlatform;

// Records the exit codes instead of ending the process, so that the exit command can run among the
// others and be checked afterwards.
class LoggingApp : public AppControl {
 public:
  std::vector<int> exits;
  void exit(int code) override { exits.push_back(code); }
};

// Joins the real command table, dispatcher and worker pool to a fake platform, a recording window
// and a recording application. A test calls invoke() as the bridge would and then looks at the
// answer, the platform's journal and the two recorders.
class Dispatch : public ::testing::Test {
 protected:
  Dispatch() {
    world_.state().storage.location.set(root_.path());
    // The dispatcher is constructed before this body runs, from a table that is still empty. That
    // works only as long as it refers to table_ and does not copy it.
    add_desktop_commands(table_);
    world_.state().window = window_;
    world_.state().app = app_;
    world_.state().neighbours.notify_agent_ui_closed = [this] { ++ui_closed_; };
  }

  // What one call showed. When `handled` is false the other members keep their defaults, since no
  // answer came.
  struct Outcome {
    bool handled = false;
    bool answered_before_return = false;
    // This flag tells the two kinds of command apart. A quick task may also be ready before the
    // call returns, so `answered_before_return` alone proves nothing about a task.
    bool answered_on_caller = false;
    std::string text;  // the answer's JSON text, or the error's text
  };

  // Turns the callback into a plain return value. The reply stores its thread and text in a
  // promise, and the caller waits on the future, so the same code serves an answer given at once
  // and one given from the pool. The promise is a local captured by reference, which is why a
  // handled call must not return before the answer is there.
  Outcome invoke(const std::string& name, const Json& args) {
    Outcome out;
    std::promise<std::pair<std::thread::id, std::string>> promise;
    auto done = promise.get_future();
    out.handled = dispatcher_.invoke(name, args, [&promise](Result<Answer> r) {
      promise.set_value({std::this_thread::get_id(), r ? r->text() : r.error().message()});
    });
    // An unknown name gets no reply, so waiting on the future would block for good.
    if (!out.handled) return out;
    // Must come before get(), which waits: a wait of zero seconds only asks whether the answer is
    // already there.
    out.answered_before_return = done.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    auto [thread, text] = done.get();
    out.answered_on_caller = thread == std::this_thread::get_id();
    out.text = text;
    return out;
  }

  // The requests the platform got, as "METHOD target".
  std::vector<std::string> requests() {
    std::vector<std::string> out;
    for (const auto& entry : world_.platform().journal()) out.push_back(entry.method + " " + entry.target);
    return out;
  }

  // The order of the members matters, as they are destroyed in reverse: the dispatcher and the
  // pool go before the table, the world and the storage folder that running commands may still
  // use.
  test::TempDir root_;
  test::PlatformWorld world_;
  // Points at the world's state without owning it, as the aliasing constructor is given an empty
  // owner. The world must therefore outlive it, and a weak_ptr made from it would count as
  // expired.
  std::shared_ptr<AppState> state_{std::shared_ptr<void>(), &world_.state()};
  CommandTable table_;
  // Several threads, none of them the test's own, so a task can be recognised by the thread that
  // answers.
  WorkerPool commands_{4};
  Dispatcher dispatcher_{state_, table_, commands_};
  std::shared_ptr<test::RecordingWindow> window_ = std::make_shared<test::RecordingWindow>();
  std::shared_ptr<LoggingApp> app_ = std::make_shared<LoggingApp>();
  int ui_closed_ = 0;
};

// Runs each case in one shared world. A command that talks to the platform is known by its first
// request, the others by their answer, and those that act on the window or the application also by
// what the recorders hold at the end.
TEST_F(Dispatch, EveryNameRoutesToItsOwnHandler) {
  enum Kind { kNow, kTask };
  struct Case {
    std::string name;
    Json args;
    Kind runs;
    // The first request it makes; empty: it makes none, and `answer` is
    // its whole answer.
    std::string request;
    std::string answer;
  };
  const std::string user = "user@mail.com";
  // The arguments are chosen so that each command passes its own checks up to the point that
  // identifies it. For some that point is a refusal of its own: two blanks as the destination give
  // the request to choose a new location, and a mailto address gives the HTTPS-only message.
  const std::vector<Case> cases = {
      {"bootstrap", {}, kTask, "GET /api/v1/auth/me", ""},
      {"validate_session", {}, kTask, "GET /api/v1/auth/me", ""},
      {"login",
       {{"email", user}, {"password", "secret"}, {"rememberCredentials", false}, {"autoLogin", false}},
       kTask,
       "POST /api/v1/auth/login",
       ""},
      {"register",
       {{"email", "new@mail.com"},
        {"password", "p"},
        {"code", "123456"},
        {"rememberCredentials", false},
        {"autoLogin", false}},
       kTask,
       "POST /api/v1/auth/register",
       ""},
      {"logout", {}, kTask, "POST /api/v1/auth/logout", ""},
      {"send_email_code", {{"email", user}, {"purpose", "register"}}, kTask, "POST /api/v1/auth/email-code", ""},
      {"verify_password_reset", {{"email", user}, {"code", "1"}}, kTask, "POST /api/v1/auth/password-reset/verify", ""},
      {"confirm_password_reset",
       {{"resetToken", "t"}, {"email", user}, {"newPassword", "n"}, {"rememberCredentials", false}},
       kTask,
       "POST /api/v1/auth/password-reset/confirm",
       ""},
      {"reset_password",
       {{"email", user}, {"code", "1"}, {"newPassword", "n"}},
       kTask,
       "POST /api/v1/auth/password-reset",
       ""},
      {"saved_account", {{"email", "nobody@mail.com"}}, kNow, "", std::string(kNoSavedAccount)},
      {"set_preview_mode", {{"enabled", true}}, kTask, "GET /api/v1/auth/me", ""},
      {"catalog", {}, kTask, "GET /api/v1/catalog?channel=stable", ""},
      {"platform_branding", {}, kTask, "GET /api/v1/launcher/branding", ""},
      {"platform_content", {}, kTask, "GET /api/v1/launcher/content", ""},
      {"announcements", {}, kTask, "GET /api/v1/launcher/announcements", ""},
      {"mark_announcement_read", {{"id", -7}}, kTask, "POST /api/v1/launcher/announcements/-7/read", ""},
      {"community", {}, kTask, "GET /api/v1/launcher/community", ""},
      {"my_feedback", {}, kTask, "GET /api/v1/feedback", ""},
      {"submit_feedback", {{"payload", {{"text", "好用"}}}}, kTask, "POST /api/v1/feedback", ""},
      {"points_request", {{"path", "/api/v1/points/summary"}}, kTask, "GET /api/v1/points/summary", ""},
      {"agent_status", {}, kTask, "GET /api/v1/agent/status", ""},
      {"agent_summary", {}, kTask, "GET /api/v1/agent/summary", ""},
      {"agent_customers", {}, kTask, "GET /api/v1/agent/customers", ""},
      {"agent_commissions", {}, kTask, "GET /api/v1/agent/commissions", ""},
      {"agent_wallet", {}, kTask, "GET /api/v1/agent/wallet", ""},
      {"agent_installer", {}, kTask, "GET /api/v1/agent/installer", ""},
      {"agent_download_address", {}, kTask, "GET /api/v1/agent/download-address", ""},
      {"agent_payout_profile", {}, kTask, "GET /api/v1/agent/payout-profile", ""},
      {"agent_update_payout_profile",
       {{"alipayAccount", "a@b.c"}, {"password", "p"}},
       kTask,
       "PUT /api/v1/agent/payout-profile",
       ""},
      {"agent_withdrawals", {}, kTask, "GET /api/v1/agent/withdrawals", ""},
      {"agent_create_withdrawal", {{"points", 100}, {"password", "p"}}, kTask, "POST /api/v1/agent/withdrawals", ""},
      {"storage_status", {}, kTask, "", ""},
      {"migrate_storage_location", {{"destination", "  "}}, kTask, "", "请选择新的存储位置"},
      // No agent beside the test program, and none serving its pipe.
      {"install_and_launch", {{"moduleId", "writer"}}, kTask, "", "找不到 TovikAgent.exe"},
      {"restart_unresponsive_tool", {{"moduleId", "writer"}}, kTask, "", "连接授权代理"},
      {"check_desktop_update", {}, kTask, "GET /api/v1/desktop-updates/linux/x86_64/1.3.54?channel=stable", ""},
      // Without a downloaded update it checks first.
      {"install_desktop_update", {}, kTask, "GET /api/v1/desktop-updates/linux/x86_64/1.3.54?channel=stable", ""},
      {"record_desktop_diagnostic", {{"event", {{"kind", "error"}}}}, kNow, "", "null"},
      {"set_window_mode", {{"authenticated", false}}, kNow, "", "null"},
      {"desktop_version", {}, kNow, "", "\"1.3.54\""},
      {"open_external", {{"url", "mailto:a@b.c"}}, kNow, "", "仅允许打开 HTTPS 地址"},
      {"exit_desktop_app", {}, kNow, "", "null"},
  };
  // Guards against a case lost from the list. Adding a command means adding its case and raising
  // this number.
  ASSERT_EQ(cases.size(), 42u) << "the table of the web interface's commands";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Signed in anew for each case, because an earlier one such as logout may have ended the
    // session. The journal is cleared after that, not before, so that no request of the signing in
    // is taken for the command's first.
    world_.sign_in();
    world_.platform().clear_journal();
    // Arguments written as {} in the table are a null value; the command gets an empty object in
    // their place.
    const Outcome out = invoke(c.name, c.args.is_null() ? Json::object() : c.args);
    ASSERT_TRUE(out.handled);
    if (c.runs == kNow) {
      EXPECT_TRUE(out.answered_before_return && out.answered_on_caller) << "not a now-command";
    } else {
      // Only the thread is checked: whether a task is ready before the call returns depends on
      // timing.
      EXPECT_FALSE(out.answered_on_caller) << "not a task";
    }
    const std::vector<std::string> sent = requests();
    if (c.request.empty()) {
      EXPECT_EQ(sent, std::vector<std::string>{});
      // This answer holds the path of the temporary folder, so it cannot be written in the table
      // and its parsed members are compared instead.
      if (c.name == "storage_status") {
        auto status = json::parse(out.text);
        ASSERT_TRUE(status) << out.text;
        EXPECT_EQ((*status)["root"], root_.path().string());
        EXPECT_EQ((*status)["migration_in_progress"], false);
      } else {
        EXPECT_EQ(out.text, c.answer);
      }
    } else {
      ASSERT_FALSE(sent.empty()) << out.text;
      // Only the first request counts; a command may send more after it. The answer is printed on
      // failure because it usually tells why the expected request was not made.
      EXPECT_EQ(sent.front(), c.request) << out.text;
    }
  }
  // The window's commands reached the window and the application.
  EXPECT_EQ(window_->log, (std::vector<std::string>{"monitor main", "min 420x600", "fixed", "size 440x688", "center"}));
  EXPECT_EQ(app_->exits, std::vector<int>{0});
  EXPECT_EQ(ui_closed_, 1);
}

// Covers tasks and now-commands alike, as both have their arguments read before the handler's work
// begins.
TEST_F(Dispatch, BadArgumentsAreRefusedBeforeAnythingIsSent) {
  struct Case {
    std::string name;
    Json args;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"mark_announcement_read",
       {{"id", 1.5}},
       "invalid args `id` for command `mark_announcement_read`: invalid type: floating point `1.5`, expected i64"},
      {"agent_create_withdrawal",
       {{"points", -1}, {"password", "p"}},
       "invalid args `points` for command `agent_create_withdrawal`: invalid value: integer `-1`, expected u64"},
      {"login",
       {{"email", "user@mail.com"}, {"password", true}, {"rememberCredentials", false}, {"autoLogin", false}},
       "invalid args `password` for command `login`: invalid type: boolean `true`, expected a string"},
      {"set_window_mode",
       {{"authenticated", "yes"}},
       "invalid args `authenticated` for command `set_window_mode`: invalid type: string, expected a boolean"},
      {"install_and_launch", Json::object(),
       "invalid args `moduleId` for command `install_and_launch`: missing required key `moduleId`"},
      {"record_desktop_diagnostic", Json::object(),
       "invalid args `event` for command `record_desktop_diagnostic`: missing required key `event`"},
  };
  // With a valid session, an empty journal can be put down to the refused argument and not to a
  // missing sign-in.
  world_.sign_in();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    world_.platform().clear_journal();
    const Outcome out = invoke(c.name, c.args);
    ASSERT_TRUE(out.handled);
    EXPECT_EQ(out.text, c.error);
    EXPECT_EQ(requests(), std::vector<std::string>{});
  }
  // The text "yes" for a boolean must not be taken as true or false: either would have resized the
  // window.
  EXPECT_EQ(window_->log, std::vector<std::string>{}) << "the window changed";
}

// The caller learns of an unknown name from the return value alone; the reply is not called, not
// even with an error.
TEST_F(Dispatch, AnUnknownNameRunsNothing) {
  world_.sign_in();
  world_.platform().clear_journal();
  // Near misses of real names: wrong case, a trailing blank, a missing letter, a line break at the
  // end. Were names trimmed, the one with the line break would exit the application, which the
  // last check would show.
  for (const std::string name : {"Catalog", "catalog ", "catalo", "exit_desktop_app\n", "", "invoke_handler"}) {
    bool replied = false;
    EXPECT_FALSE(dispatcher_.invoke(name, Json::object(), [&](Result<Answer>) { replied = true; })) << name;
    EXPECT_FALSE(replied);
  }
  EXPECT_EQ(requests(), std::vector<std::string>{});
  EXPECT_EQ(app_->exits, std::vector<int>{});
}

}  // namespace
}  // namespace tovik::desktop
