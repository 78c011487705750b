/*
 * Tests how the desktop application state is opened from a configuration folder and how commands
 * then run on it. The opening tests put files or environment variables in place first, call
 * open_app_state, and look at the state, the files left behind or the chain of errors. The
 * dispatcher test checks which thread a handler runs on and how refusals and exceptions come back
 * as errors. The last tests start the command runner as a separate process, so that what one run
 * leaves on disk is all the next one has to go on.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>

#include <array>
#include <cstdio>
#include <future>
#include <iostream>
#include <string>
#include <thread>

#include "desktop/app/app_state.h"
#include "desktop/app/pool.h"
#include "desktop/services/commands.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session.h"
#include "storage/protected_file.h"
#include "tests/desktop/desktop_world.h"
#include "tests/support/expect.h"
#include "tests/support/fork.h"
#include "tests/support/subprocess.h"

namespace tovik::desktop {
namespace {

using test::message_of;
using test::read_file;
using test::write_file;

// Opens the state on the world's folder. Without a second argument the server is a fixed loopback
// address, so the environment plays no part; std::nullopt leaves the choice to the environment or
// the built-in address. A failed start is reported here and gives nullptr, so a caller that goes
// on to use the state needs its own ASSERT_TRUE.
std::shared_ptr<AppState> open_state(const test::DesktopWorld& world,
                                     std::optional<std::string> server = "http://127.0.0.1:1") {
  StartOptions options;
  options.config_dir = world.config();
  options.server = std::move(server);
  auto state = open_app_state(options);
  // The streamed text is evaluated only when the expectation fails, so error() is not called on a
  // good result.
  EXPECT_TRUE(state) << state.error().one_line();
  return state ? *state : nullptr;
}

// The device id and fingerprint matter beyond the session itself:
// SavedSessionOnlyWithAutomaticSignIn expects both again in the device identity.
desktop::SessionData saved_session() {
  desktop::SessionData s;
  s.server = "https://api.example";
  s.access_token = "at";
  s.refresh_token = "rt";
  s.device_id = "tv-saved";
  s.fingerprint = "fp";
  s.email = "u@m.c";
  return s;
}

TEST(FlagClaim, OneClaimAtATimeClearedOnEveryPath) {
  std::atomic<bool> flag{false};
  {
    // The inner scope ends the claim's life; the flag must be false again right after it, with no
    // explicit release.
    auto first = FlagClaim::claim(flag);
    ASSERT_TRUE(first);
    EXPECT_TRUE(flag.load());
    EXPECT_FALSE(FlagClaim::claim(flag));
  }
  EXPECT_FALSE(flag.load());
  // Leaves by an error return while the claim is held. Getting "the work failed" and not "busy"
  // shows that the claim was taken, and the flag check after it shows that the early return gave
  // it back.
  auto fails = [&]() -> Status {
    auto claim = FlagClaim::claim(flag);
    if (!claim) return Error("busy");
    return Error("the work failed");
  };
  EXPECT_EQ(message_of(fails()), "the work failed");
  EXPECT_FALSE(flag.load());

  // Many threads race for it: exactly one wins while it is held.
  std::atomic<int> winners{0};
  // The holder claims before any racer starts and is itself the one winner, so the racers must
  // count 0. A refused claim must also leave the flag alone: if it cleared the flag, a later racer
  // could win.
  auto holder = FlagClaim::claim(flag);
  std::vector<std::thread> racers;
  for (int i = 0; i < 8; ++i) racers.emplace_back([&] { winners += FlagClaim::claim(flag).has_value(); });
  for (auto& t : racers) t.join();
  EXPECT_EQ(winners.load(), 0);
  // Resetting the optional destroys the claim early, which must clear the flag just as leaving a
  // scope does.
  holder.reset();
  EXPECT_FALSE(flag.load());
}

TEST(OpenAppState, Start) {
  test::DesktopWorld world;
  test::ScopedEnv server("TOVIK_DESKTOP_SERVER", "http://from-env.test/");
  test::ScopedEnv name("COMPUTERNAME", "PC-1");
  auto state = open_state(world, std::nullopt);
  ASSERT_TRUE(state);
  EXPECT_EQ(state->server, "http://from-env.test/");  // used unchanged
  EXPECT_EQ(state->session.path, world / "session.dat");
  EXPECT_EQ(state->credentials_path, world / "credentials.dat");
  EXPECT_EQ(state->device.device_name, "PC-1");
  EXPECT_FALSE(state->session.current.copy());
  EXPECT_FALSE(state->storage.migration_in_progress || state->update.installing || state->update.downloading);
  EXPECT_TRUE(std::filesystem::exists(world / "device.json"));

  // The variable is now removed, not set to an empty value, and the start falls back to the
  // built-in address. The case table in the next test keeps those two apart.
  test::ScopedEnv unset("TOVIK_DESKTOP_SERVER", std::nullopt);
  EXPECT_EQ(open_state(world, std::nullopt)->server, "https://api.tovik-pellacor.example");
}

// TOVIK_DESKTOP_SERVER is taken unchanged, even empty; a value that is no
// text cannot name a server, so the built-in one stands.
TEST(OpenAppState, TheServerFromTheEnvironment) {
  struct Case {
    // No value means that the variable is not set at all, which differs from the empty string:
    // that one is used as the server.
    std::optional<std::string> env;
    std::string server;
  };
  const std::vector<Case> cases = {
      {" https://api.example/v2 ", " https://api.example/v2 "},
      {"", ""},
      {"https://api.example/\xff", "https://api.tovik-pellacor.example"},
      {std::nullopt, "https://api.tovik-pellacor.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.env.value_or("<unset>"));
    test::DesktopWorld world;
    test::ScopedEnv server("TOVIK_DESKTOP_SERVER", c.env);
    auto state = open_state(world, std::nullopt);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->server, c.server);
  }
}

TEST(OpenAppState, SavedSessionOnlyWithAutomaticSignIn) {
  test::DesktopWorld world;
  // The session has to be on disk before the state is opened, since it is read during the start.
  ASSERT_TRUE(desktop::save_session(world / "session.dat", saved_session()));
  auto state = open_state(world);
  ASSERT_TRUE(state->session.current.copy());
  EXPECT_EQ(state->session.current.copy()->email, "u@m.c");
  // device.json formed from the saved session.
  EXPECT_EQ(state->device, (DeviceIdentity{"tv-saved", "fp", "Windows PC"}));

  // The session file from above is still meant to be there; only the preference changes, so the
  // missing session is due to auto_login alone.
  write_file(world / "preferences.json", R"({"auto_login":false})");
  EXPECT_FALSE(open_state(world)->session.current.copy());

  // An unreadable saved session only leaves the user signed out.
  write_file(world / "preferences.json", "{}");
  // The preferences were put back to "{}" first. With auto_login still false the session would be
  // left out anyway, and the damaged file would prove nothing.
  write_file(world / "session.dat", "damaged");
  EXPECT_FALSE(open_state(world)->session.current.copy());
}

TEST(OpenAppState, LegacyRememberedEmailMoves) {
  test::DesktopWorld world;
  write_file(world / "preferences.json", R"({"remembered_email":"  Old@m.c ","auto_login":false})");
  // Opened only for its effect on the folder: the address should move from the preferences to
  // credentials.dat.
  open_state(world);
  auto store = storage::read_protected_json<RememberedCredentials>(world / "credentials.dat");
  ASSERT_TRUE(store) << store.error().one_line();
  EXPECT_TRUE(store->accounts.empty());
  // The spaces around the address are trimmed but its upper case stays. It lands in the single
  // email field with an empty password, not in the account list, as there is no password to go
  // with it.
  EXPECT_EQ(store->email, "Old@m.c");
  EXPECT_EQ(store->password, "");
  // The exact text shows three things: remembered_email is gone, the auto_login value of false is
  // kept, and the settings that were not in the file are written with their defaults.
  EXPECT_EQ(read_file(world / "preferences.json"),
            "{\n  \"preview_enabled\": false,\n  \"remember_credentials\": true,\n  \"auto_login\": false\n}");

  // With credentials.dat present nothing moves.
  test::DesktopWorld other;
  write_file(other / "preferences.json", R"({"remembered_email":"x@m.c"})");
  ASSERT_TRUE(update_remembered_accounts(other / "credentials.dat", "kept@m.c", "p", true));
  open_state(other);
  EXPECT_EQ(storage::read_protected_json<RememberedCredentials>(other / "credentials.dat")->email, "kept@m.c");
  // Still the very same text, so the start has not rewritten the preferences, and the old address
  // stays in them.
  EXPECT_EQ(read_file(other / "preferences.json"), R"({"remembered_email":"x@m.c"})");
}

TEST(OpenAppState, FailuresStopTheStart) {
  test::DesktopWorld world;
  write_file(world / "device.json", "{}");
  // The options are built by hand because open_state treats a failed start as a test failure.
  StartOptions options;
  options.config_dir = world.config();
  options.server = "http://127.0.0.1:1";
  // The chain runs from the outermost step to the cause. Column 2 is the closing brace of "{}",
  // where the decoder learns that device_id will not come.
  EXPECT_EQ(test::chain_of(open_app_state(options)), "initialize Tovik Pellacor: decode " +
                                                         (world / "device.json").string() +
                                                         ": missing field `device_id` at line 1 column 2");
}

// The start's later steps stop it as well, in their order: the
// diagnostics store is loaded before the HTTP client is built.
TEST(OpenAppState, TheDiagnosticsStoreAndTheClientStopTheStartInThatOrder) {
  // The first two rows show each failure alone. The third has both, and its error names the step
  // that ran first.
  struct Case {
    std::string name;
    bool diagnostics_blocked;
    std::string user_agent;
    std::string chain;  // {config}: the account configuration folder
  };
  const std::string blocked = "initialize Tovik Pellacor: create {config}/diagnostics: Not a directory (os error 20)";
  const std::vector<Case> cases = {
      {"the diagnostics folder is a file", true, "TovikPellacor", blocked},
      {"the client cannot be built", false, "Tovik\nPellacor",
       "initialize Tovik Pellacor: build HTTP client: user agent holds a control character"},
      {"both", true, "Tovik\nPellacor", blocked},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::DesktopWorld world;
    // A plain file where the folder belongs makes creating the folder fail.
    if (c.diagnostics_blocked) write_file(world / "diagnostics", "");
    StartOptions options;
    options.config_dir = world.config();
    options.server = "http://127.0.0.1:1";
    options.http.user_agent = c.user_agent;
    std::string want = c.chain;
    // The folder differs from run to run, so its path is filled in here; 8 is the length of
    // "{config}". The client's error names no path and stays as it is.
    if (auto at = want.find("{config}"); at != std::string::npos) want.replace(at, 8, world.config().string());
    EXPECT_EQ(test::chain_of(open_app_state(options)), want);
  }
}

// A FIFO named like an account file never holds the start up: one that
// may be unreadable counts as missing, device.json stops the start with a
// clear error.
TEST(OpenAppState, AFifoInPlaceOfAnAccountFileNeverBlocks) {
  const std::pair<std::string, std::string> cases[] = {
      {"preferences.json", "opened"},
      {"session.dat", "opened"},
      {"device.json", "initialize Tovik Pellacor: read {path}: not a regular file"},
  };
  for (const auto& [name, outcome] : cases) {
    SCOPED_TRACE(name);
    test::DesktopWorld world;
    ASSERT_EQ(mkfifo((world / name).c_str(), 0600), 0);
    std::string want = outcome;
    if (auto at = want.find("{path}"); at != std::string::npos) want.replace(at, 6, (world / name).string());
    // Opening a FIFO for reading normally waits until someone opens it for writing, and nobody
    // does here. In a child process with a limit of five seconds, such a wait fails this one case
    // and does not hang the whole test run.
    auto end = test::run_in_child_within(5, [&] {
      StartOptions options;
      options.config_dir = world.config();
      options.server = "http://127.0.0.1:1";
      auto state = open_app_state(options);
      const std::string got = state ? "opened" : test::chain_of(state);
      if (got == want) return 0;
      // The child's verdict reaches the parent only as its exit code, so the text that differs is
      // printed here.
      std::cerr << got << "\n";
      return 1;
    });
    EXPECT_TRUE(end.exited) << "ended by signal " << end.code;
    EXPECT_EQ(end.code, 0);
  }
}

struct CountArgs {
  int64_t n = 0;
};
// The std::type_identity parameter lets argument-dependent lookup find this overload, so it
// belongs in the same namespace as CountArgs. The name "n" is both the key expected in the
// arguments and the name shown in the error for a bad value.
constexpr auto json_record(std::type_identity<CountArgs>) {
  return json::record<CountArgs>("CountArgs", json::field("n", &CountArgs::n));
}

TEST(Dispatcher, NowAndTaskCommands) {
  test::DesktopWorld world;
  auto state = open_state(world);
  CommandTable table;
  // Taken on the test's own thread, so the handlers can tell whether they run on the caller's
  // thread: "now" must, "task" must not.
  const std::thread::id caller = std::this_thread::get_id();
  table.add("now", Runs::kNow,
            [caller](AppState&) -> Result<Answer> { return Json(std::this_thread::get_id() == caller); });
  std::atomic<int> tasks_run{0};
  table.add<CountArgs>("task", Runs::kTask, [caller, &tasks_run](AppState&, const CountArgs& args) -> Result<Answer> {
    ++tasks_run;
    if (std::this_thread::get_id() == caller) return Error("ran on the caller's thread");
    return Json(args.n + 1);
  });
  table.add("throws", Runs::kTask, [](AppState&) -> Result<Answer> { throw std::runtime_error("boom"); });
  // Two workers are the least this test can do with: the tasks "a" and "b" further down each hold
  // one while waiting for the other. The pool is declared before the dispatcher, so it is
  // destroyed after it.
  WorkerPool pool(2);
  Dispatcher dispatcher(state, table, pool);
  EXPECT_EQ(call_command(dispatcher, "now", Json::object())->text(), "true");
  // The handler adds one, so 41 gives 42; the count of runs shows that the handler was called
  // once.
  EXPECT_EQ(call_command(dispatcher, "task", Json{{"n", 41}})->text(), "42");
  EXPECT_EQ(tasks_run.load(), 1);
  // A refused call never reaches its handler.
  EXPECT_EQ(message_of(call_command(dispatcher, "task", Json{{"n", 1.5}})),
            "invalid args `n` for command `task`: invalid type: floating point `1.5`, expected i64");
  EXPECT_EQ(tasks_run.load(), 1);
  // The exception comes back as an error to the caller. It must not cost the pool a thread either,
  // since both workers are needed below.
  EXPECT_EQ(message_of(call_command(dispatcher, "throws", Json::object())), "task failed: boom");
  bool replied = false;
  // Command names are matched with their case, so "Now" is unknown. An unknown command is told by
  // the return value alone, and the reply callback is not called.
  EXPECT_FALSE(dispatcher.invoke("Now", Json::object(), [&](Result<Answer>) { replied = true; }));
  EXPECT_FALSE(replied);

  // Two tasks run at once: each waits for the other to start.
  std::promise<void> a_started, b_started;
  // Shared futures, because get_future may be called only once per promise. The handlers hold
  // references to these locals, which stay alive until both answers are collected below.
  auto a = a_started.get_future().share();
  auto b = b_started.get_future().share();
  // This command and "b" join the table after the dispatcher was built, yet calls must find them,
  // so the dispatcher has to look in this same table.
  table.add("a", Runs::kTask, [&](AppState&) -> Result<Answer> {
    a_started.set_value();
    b.wait();
    return Json("a");
  });
  table.add("b", Runs::kTask, [&](AppState&) -> Result<Answer> {
    b_started.set_value();
    a.wait();
    return Json("b");
  });
  // call_command returns the finished answer, so calling "a" and then "b" on one thread would wait
  // forever. std::launch::async gives each call a thread of its own.
  auto first = std::async(std::launch::async, [&] { return call_command(dispatcher, "a", Json::object()); });
  auto second = std::async(std::launch::async, [&] { return call_command(dispatcher, "b", Json::object()); });
  EXPECT_EQ(first.get()->text(), "\"a\"");
  EXPECT_EQ(second.get()->text(), "\"b\"");
}

// The developer runner end to end: a real process on a real folder.
std::pair<int, std::string> run_command_tool(const std::string& args) {
  std::string output;
  // The line goes through a shell, which is why callers put JSON in single quotes. Standard error
  // is joined to standard output, so error messages are part of the returned text.
  FILE* pipe = popen((std::string(TOVIK_RUN_COMMAND) + " " + args + " 2>&1").c_str(), "r");
  std::array<char, 4096> buffer;
  while (size_t n = fread(buffer.data(), 1, buffer.size(), pipe)) output.append(buffer.data(), n);
  // Waits for the process to end; its exit code can be taken from the status only after that.
  int status = pclose(pipe);
  return {WEXITSTATUS(status), output};
}

TEST(RunCommandTool, RunsOneCommandOnAFolder) {
  test::DesktopWorld world;
  ASSERT_TRUE(update_remembered_accounts(world / "credentials.dat", "user@m.c", "pw", true));
  const std::string folder = world.config().string();
  // The lookup ignores surrounding spaces and ASCII case, and the answer carries the address as it
  // was saved, not as it was asked for.
  EXPECT_EQ(run_command_tool(folder + R"( saved_account '{"email":" USER@m.c"}')"),
            std::make_pair(0, std::string(R"({"email":"user@m.c","password":"pw"})") + "\n"));
  EXPECT_EQ(run_command_tool(folder + R"( saved_account '{"email":"other@m.c"}')"),
            std::make_pair(1, std::string("这个账号没有已保存的登录信息，请重新输入账号和密码。\n")));
  EXPECT_EQ(run_command_tool(folder + " saved_account").second,
            "invalid args `email` for command `saved_account`: missing required key `email`\n");
  EXPECT_EQ(run_command_tool(folder + " nothing").first, 1);
  // With no arguments at all the exit code is 2, apart from the 1 of a command that fails or is
  // unknown.
  EXPECT_EQ(run_command_tool("").first, 2);
}

// Signing in with automatic sign-in in one process and asking in another:
// the standalone fake platform and two runs of the command runner.
TEST(RunCommandTool, SignInSurvivesTheProcess) {
  // Under this mask, files created with ordinary modes would be readable by others, so the check
  // at the end passes only if the program narrows the permissions itself.
  test::ScopedUmask usual(022);
  test::DesktopWorld world;
  // The runner makes the account folder itself.
  std::filesystem::remove(world.config());
  test::Subprocess::Options options;
  options.pipe_stdout = true;
  auto server = test::Subprocess::start({TOVIK_FAKE_PLATFORM_SERVER, "--account", "e2e@m.c:pw:admin"}, options);
  ASSERT_TRUE(server) << server.error().one_line();
  // The server's first output line is its address. Reading it also holds the test back until the
  // server has got that far, for ten seconds at most.
  auto url = server->read_stdout_line(std::chrono::seconds(10));
  ASSERT_TRUE(url);
  // The runner processes inherit the environment, and this is how they learn the server's address.
  test::ScopedEnv env("TOVIK_DESKTOP_SERVER", *url);
  const std::string folder = world.config().string();
  auto login = run_command_tool(
      folder + R"( login '{"email":"e2e@m.c","password":"pw","rememberCredentials":true,"autoLogin":true}')");
  EXPECT_EQ(login, std::make_pair(0, std::string(R"({"email":"e2e@m.c","is_admin":true})") + "\n"));
  // A new process that gets only the folder: to answer "authenticated" it has to read the session
  // that the login run saved.
  auto boot = run_command_tool(folder + " bootstrap");
  EXPECT_EQ(boot.first, 0);
  EXPECT_EQ(
      boot.second,
      R"({"authenticated":true,"user":{"email":"e2e@m.c","is_admin":true},"preview_enabled":false,"remember_credentials":true,"remembered_email":"e2e@m.c","remembered_password":"pw","saved_accounts":["e2e@m.c"],"auto_login":true})"
      "\n");
  // Every folder and file the sign-in left (the account folder, the session,
  // the credentials, the preferences, the key and settings) is the user's
  // alone.
  EXPECT_TRUE(std::filesystem::exists(world / "session.dat"));
  EXPECT_TRUE(std::filesystem::exists(world / "credentials.dat"));
  EXPECT_TRUE(std::filesystem::exists(world / "preferences.json"));
  // Compared with an empty list and not merely counted, so a failure prints what was found too
  // open.
  EXPECT_EQ(test::not_user_only(world.user().local_app_data()), std::vector<std::string>{});
  EXPECT_EQ(run_command_tool(folder + " logout"), std::make_pair(0, std::string("null\n")));
  // One more process, so signing out must have reached the saved session as well; otherwise this
  // run would sign in again from disk.
  EXPECT_EQ(run_command_tool(folder + " agent_wallet"), std::make_pair(1, std::string("请先登录Tovik Pellacor\n")));
  server->terminate();
}

}  // namespace
}  // namespace tovik::desktop
