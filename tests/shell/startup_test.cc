// The desktop program's start, as a user starts it: the device identity it
// forms or reads, the saved sign-in it takes only with automatic sign-in,
// the start-up failures that stop it, and a whole run against the fake
// platform from the first answer to the exit.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/json/record.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session.h"
#include "desktop/tools/development_pipe.h"
#include "platform/pipe.h"
#include "platform/system_info.h"
#include "tests/shell/program_world.h"
#include "tests/shell/saved_session.h"
#include "tests/support/fake_agent.h"
#include "tests/support/fake_platform.h"
#include "tests/support/json_text.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace tovik::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using json::Json;

// The whole screen as a person sees it: <build>/screenshots/NAME.png.
void screenshot(const std::string& name) {
  fs::create_directories(TOVIK_SCREENSHOT_DIR);
  auto import = Subprocess::start(
      {"/usr/bin/import", "-window", "root", std::string(TOVIK_SCREENSHOT_DIR) + "/" + name + ".png"}, {});
  // ASSERT leaves only this function; the calling test goes on without the picture.
  ASSERT_TRUE(import) << import.error().one_line();
  EXPECT_EQ(import->wait(30s), 0) << "no screenshot " << name;
}

// True only when the tool started and exited with 0 within 30 seconds.
bool xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "/usr/bin/xdotool");
  auto process = Subprocess::start(args, {});
  return process && process->wait(30s) == 0;
}

// The fake platform is the witness in these tests: the start-up page posts its results to it, and
// the tests read them back from the platform's journal instead of looking into the program.
class DesktopStart : public DesktopProgram {
 protected:
  fs::path device_file() const { return config_dir() / "device.json"; }

  // A signed-in session saved by an earlier run, and the preferences with
  // automatic sign-in as given.
  desktop::SessionData save_signed_in(FakePlatform& platform, bool auto_login) {
    // Signs in on the platform, so callers add the account first. The session is returned so that
    // tests can compare its device identity and token with what the program uses.
    const desktop::SessionData session = saved_session(platform);
    fs::create_directories(config_dir());
    EXPECT_TRUE(desktop::save_session(config_dir() / "session.dat", session));
    desktop::Preferences preferences;
    preferences.auto_login = auto_login;
    EXPECT_TRUE(desktop::save_preferences(config_dir(), preferences));
    return session;
  }

  // The reports of the start-up page, in order, as the platform got them.
  static std::vector<Json> reports(const FakePlatform& platform) {
    std::vector<Json> out;
    for (const auto& entry : platform.journal()) {
      // Reports travel as e-mail-code requests with the purpose "report", and the report itself is
      // JSON text in the email field. That is why the body is parsed and then its email value is
      // parsed again.
      if (entry.method != "POST" || entry.target != "/api/v1/auth/email-code") continue;
      auto body = json::parse(entry.body);
      // Ordinary code requests and bodies that do not parse are passed over, so a damaged report
      // shows up only as one that never arrived.
      if (!body || body->value("purpose", "") != "report") continue;
      auto report = json::parse(body->value("email", ""));
      if (report) out.push_back(*report);
    }
    return out;
  }
  // Reads the whole journal again on each try, for up to 60 seconds, and gives the "results" part
  // of the report. With several reports of the same step the latest wins; none in time gives
  // nullopt.
  static std::optional<Json> report_of(const FakePlatform& platform, const std::string& step) {
    std::optional<Json> found;
    eventually(
        [&] {
          for (const Json& report : reports(platform)) {
            if (report.value("step", "") == step) found = report["results"];
          }
          return found.has_value();
        },
        60s);
    return found;
  }

  // The start-up page in the program, against `platform`.
  Subprocess start_page(const FakePlatform& platform, std::map<std::string, std::string> env = {}) {
    // Replaces any server address the caller put into `env`, so the page always talks to the fake
    // platform.
    env["TOVIK_DESKTOP_SERVER"] = platform.base_url();
    return start({TOVIK_TEST_DESKTOP, "startup.html"}, env);
  }
};

// Each case starts the program twice: the first start writes device.json, and the second must
// leave it byte for byte the same.
TEST_F(DesktopStart, AFirstStartFormsTheDeviceIdentityOnceFromTheComputerName) {
  struct Case {
    std::optional<std::string> computer_name;
    std::string device_name;
  };
  // What an unset COMPUTERNAME falls back to: the host name, or "Windows PC" when there is none.
  const std::string host = platform::host_name().value_or("Windows PC");
  for (const Case& c : {Case{"设计部 PC-07", "设计部 PC-07"}, Case{"", ""}, Case{std::nullopt, host}}) {
    SCOPED_TRACE(c.computer_name.value_or("<unset>"));
    // Without this, the second case would read the identity formed by the first one.
    fs::remove_all(config_dir());
    ScopedEnv computer("COMPUTERNAME", c.computer_name);
    Subprocess program = start({TOVIK_PELLACOR_BINARY});
    // The identity file is read only after a window has appeared and the program has ended, so it
    // is complete by then.
    ASSERT_TRUE(window_of(program.pid())) << stderr_of(started_);
    program.terminate();
    EXPECT_TRUE(program.wait(20s).has_value());

    const std::string text = read_file(device_file());
    std::smatch m;
    // regex_match must cover the whole text, so indentation, field order and the missing final
    // newline are checked too. The id is a version 4 UUID: its third group starts with 4 and its
    // fourth with 8, 9, a or b.
    ASSERT_TRUE(std::regex_match(
        text, m,
        std::regex("\\{\n  \"device_id\": \"tv-([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                   "[0-9a-f]{12})\",\n  \"fingerprint\": \"([0-9a-f]{64})\",\n  \"device_name\": "
                   "\"(.*)\"\n\\}")))
        << text;
    EXPECT_EQ(m[3].str(), c.device_name);
    // The fingerprint is the SHA-256 of name, UUID, system and architecture joined by colons, as
    // in "设计部 PC-07:<uuid>:linux:x86_64". The captured UUID leaves out the "tv-" prefix. The fixed
    // ending ties this test to 64-bit x86 Linux.
    EXPECT_EQ(m[2].str(), sha256_hex(c.device_name + ":" + m[1].str() + ":linux:x86_64"));

    // A later start reads it and leaves it as it is.
    Subprocess again = start({TOVIK_PELLACOR_BINARY});
    ASSERT_TRUE(window_of(again.pid())) << stderr_of(started_);
    again.terminate();
    EXPECT_TRUE(again.wait(20s).has_value());
    EXPECT_EQ(read_file(device_file()), text);
  }
}

// Here device.json is missing but a saved session exists, so the new file takes the session's
// device id and fingerprint instead of forming fresh ones.
TEST_F(DesktopStart, ASavedSignInGivesTheNewDeviceJsonItsIdentity) {
  FakePlatform platform;
  platform.add_account({"user@mail.com", "secret", {{"name", "U"}}, std::nullopt});
  const desktop::SessionData session = save_signed_in(platform, true);
  // A value that would show up in device.json if the program read the variable in this case; the
  // expected name is "Windows PC".
  ScopedEnv computer("COMPUTERNAME", "not used");
  Subprocess program = start_page(platform);
  ASSERT_TRUE(window_of(program.pid())) << stderr_of(1);
  EXPECT_EQ(read_file(device_file()), "{\n  \"device_id\": \"" + session.device_id + "\",\n  \"fingerprint\": \"" +
                                          session.fingerprint + "\",\n  \"device_name\": \"Windows PC\"\n}");
  program.terminate();
}

TEST_F(DesktopStart, TheSavedSignInIsTakenOnlyWithAutomaticSignIn) {
  for (bool auto_login : {true, false}) {
    SCOPED_TRACE(auto_login ? "automatic sign-in" : "no automatic sign-in");
    fs::remove_all(config_dir());
    // A new platform for each round, so its request counts start from zero.
    FakePlatform platform;
    platform.add_account({"user@mail.com", "secret", {{"name", "U"}}, std::nullopt});
    const desktop::SessionData session = save_signed_in(platform, auto_login);
    Subprocess program = start_page(platform);
    // The counts below make sense only after this report, since it carries the result of the
    // bootstrap.
    auto started = report_of(platform, "started");
    ASSERT_TRUE(started) << stderr_of(started_);
    const Json bootstrap = (*started)["bootstrap"];
    ASSERT_TRUE(bootstrap.contains("ok")) << bootstrap.dump();
    EXPECT_EQ(bootstrap["ok"]["authenticated"], auto_login) << bootstrap.dump();
    // Automatic sign-in asks for the account exactly once; without it the saved token is not tried
    // at all.
    EXPECT_EQ(platform.count("GET", "/api/v1/auth/me"), auto_login ? 1u : 0u);
    for (const auto& entry : platform.journal()) {
      if (entry.target == "/api/v1/auth/me") {
        // The saved access token itself is sent, not a refreshed one. Without automatic sign-in
        // there is no such entry and nothing to compare.
        EXPECT_EQ(entry.authorization, "Bearer " + session.access_token);
      }
    }
    // Signed out, the saved session is still on disk for a later start.
    EXPECT_TRUE(fs::exists(config_dir() / "session.dat"));
    screenshot(auto_login ? "startup-auto-sign-in" : "startup-no-auto-sign-in");
    program.terminate();
    EXPECT_TRUE(program.wait(20s).has_value());
  }
}

// Each case puts the account folder into a broken state, starts the program and compares its whole
// error output. The expected messages are functions because they contain paths known only at run
// time.
TEST_F(DesktopStart, FailuresOfTheStartStopItWithExitCode101AndNoWindow) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& config)> prepare;
    std::function<std::string(const fs::path& config)> message;
  };
  const std::vector<Case> cases = {
      {"not JSON", [](const fs::path& config) { write_file(config / "device.json", "tv-1234"); },
       [](const fs::path& config) {
         // The "t" could begin the literal true, so the decoder gives up at the "v" in column 2.
         return "initialize Tovik Pellacor: decode " + (config / "device.json").string() +
                ": expected ident at line 1 column 2";
       }},
      {"without a device name",
       [](const fs::path& config) { write_file(config / "device.json", R"({"device_id":"tv-1","fingerprint":"f"})"); },
       [](const fs::path& config) {
         // The object is 38 characters long: the missing field is noticed at the closing brace.
         return "initialize Tovik Pellacor: decode " + (config / "device.json").string() +
                ": missing field `device_name` at line 1 column 38";
       }},
      {"a file where the account folder goes",
       [](const fs::path& config) {
         // The loop below has already made this folder, so it must go before a file can take its
         // place.
         fs::remove_all(config);
         write_file(config, "");
       },
       [](const fs::path& config) {
         return "initialize Tovik Pellacor: create " + config.string() + ": Not a directory (os error 20)";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(config_dir());
    fs::create_directories(config_dir());
    c.prepare(config_dir());
    // In the third case the account folder is itself a file, so no device.json can exist below it
    // and the comparison after the run is left out.
    const std::string before = fs::is_regular_file(device_file()) ? read_file(device_file()) : "";
    Subprocess program = start({TOVIK_PELLACOR_BINARY});
    EXPECT_EQ(program.wait(30s), 101);
    EXPECT_EQ(stderr_of(started_), c.message(config_dir()) + "\n");
    EXPECT_EQ(windows_of(program.pid()), 0u);
    if (fs::is_regular_file(device_file())) {
      // A device file that cannot be read must stay as it was; writing a fresh identity over it
      // would lose the old one.
      EXPECT_EQ(read_file(device_file()), before) << "replaced";
    }
  }
}

TEST_F(DesktopStart, ADeploymentCertificateThatCannotBeReadStopsTheStart) {
  // The program in a folder of its own, beside a deployment whose CA file
  // is missing.
  const fs::path bin = world_.root() / "bin";
  // The program is copied because it looks for deployment.json in its own folder. The relative
  // ca_file is resolved against that folder too, as the full path in the expected message shows.
  fs::create_directories(bin);
  fs::copy_file(TOVIK_PELLACOR_BINARY, bin / "TovikPellacor");
  write_file(bin / "deployment.json", R"({"ca_file":"missing.pem"})");
  Subprocess program = start({(bin / "TovikPellacor").string()});
  EXPECT_EQ(program.wait(30s), 101);
  const std::string file = (bin / "missing.pem").string();
  // The message begins with "run", not "initialize" as in the device file failures. The path
  // appears twice, once for the certificate step and once for the failed read.
  EXPECT_EQ(stderr_of(started_), "run Tovik Pellacor: trust the deployment's certificate " + file + ": read " + file +
                                     ": No such file or directory (os error 2)\n");
  EXPECT_EQ(windows_of(program.pid()), 0u);
}

// One request line on the running program's developer pipe, as a developer
// tool sends it: the reply line, or empty when nothing answered in time.
std::string ask_development_pipe(const std::string& line) {
  std::string reply;
  eventually(
      [&] {
        // Every try opens a new connection and sends the line again, so the request must be one
        // that can be repeated without effect, such as a status query.
        auto client = platform::connect_pipe(desktop::kDevelopmentPipeName);
        // Closing the write side tells the server that the request is complete, while the reply
        // can still be read.
        if (!client || !client->write_all(line) || !client->close_write()) return false;
        reply.clear();
        char buffer[4096];
        for (;;) {
          auto n = client->read_some(buffer, sizeof(buffer));
          // End of stream and a read error both end the reply; whatever arrived before counts as
          // the answer.
          if (!n || *n == 0) break;
          reply.append(buffer, *n);
        }
        return !reply.empty();
      },
      30s);
  return reply;
}

// The agent as the catalogue and the exit need it.
FakeAgent::Script agent_script() {
  // Looks for the request type in the raw text. Anything other than running_status, the closing
  // ui_closed included, gets a plain ok.
  return [](const std::string& request) {
    if (request.find("\"running_status\"") != std::string::npos) {
      return FakeAgent::Answer{R"({"items":[{"healthy":true,"module_id":"writer","pid":42}],"ok":true})"
                               "\n"};
    }
    return FakeAgent::Answer{std::string(R"({"ok":true})") + "\n"};
  };
}

TEST_F(DesktopStart, AWholeRunSignsInThroughThePageLoadsTheCatalogueAndExitsZero) {
  // With this usual mask new files would be readable by others, so the check at the end shows that
  // the program itself restricts what it writes.
  ScopedUmask usual(022);
  FakePlatform platform;
  platform.add_account({"user@mail.com", "secret", {{"name", "测试用户"}}, std::nullopt});
  // The catalogue names the module "writer", the same id the scripted agent reports as running, so
  // that the two can be joined below.
  platform.script("GET", "/api/v1/catalog?channel=stable",
                  FakePlatform::json_reply(200, {{"tools", Json::array({{{"module_id", "writer"}}})}}), -1);
  FakeAgent agent(agent_script());
  Subprocess program = start_page(platform);
  auto window = window_of(program.pid());
  ASSERT_TRUE(window) << stderr_of(1);
  auto started = report_of(platform, "started");
  ASSERT_TRUE(started) << stderr_of(1);
  // No session was saved beforehand, so the start is signed out and the login has to go through
  // the page.
  EXPECT_EQ((*started)["bootstrap"]["ok"]["authenticated"], false);
  // The developer pipe is served beside the window, over the same state.
  EXPECT_EQ(ask_development_pipe(R"({"type":"status"})"
                                 "\n"),
            R"({"error":"请先登录Tovik Pellacor","ok":false})"
            "\n");

  // The user types the account into the page and signs in.
  auto at = display_.probe().geometry(*window);
  ASSERT_TRUE(at);
  // Turns a position in the window into one on the screen: with the window at (100, 50),
  // point(170, 40) gives 270 and 90.
  const auto point = [&](int x, int y) {
    return std::vector<std::string>{std::to_string(at->x + x), std::to_string(at->y + y)};
  };
  // Keys typed before the window has the keyboard focus would go elsewhere.
  auto click_and_type = [&](int y, const std::string& text) {
    auto p = point(170, y);
    // The && chain keeps the order: click, wait for the focus, then type. A step that fails skips
    // the rest and makes the result false.
    return xdotool({"mousemove", p[0], p[1], "click", "1"}) &&
           eventually([&] { return display_.probe().focus_window() == *window; }, 30s) &&
           xdotool({"type", "--delay", "40", text});
  };
  // The page's controls stand in one column at x = 170: e-mail at y = 40, password at 100, sign-in
  // at 160 and exit at 220.
  ASSERT_TRUE(click_and_type(40, "user@mail.com"));
  ASSERT_TRUE(click_and_type(100, "secret"));
  auto login = point(170, 160);
  ASSERT_TRUE(xdotool({"mousemove", login[0], login[1], "click", "1"}));

  auto signed_in = report_of(platform, "signed-in");
  ASSERT_TRUE(signed_in) << stderr_of(1);
  EXPECT_EQ((*signed_in)["login"]["ok"]["email"], "user@mail.com") << signed_in->dump();
  // The agent's entry for "writer" appears in the catalogue with healthy, module_id and pid
  // unchanged, and with running added.
  EXPECT_EQ((*signed_in)["catalog"]["ok"]["tools"][0]["runtime_status"],
            Json({{"healthy", true}, {"module_id", "writer"}, {"pid", 42}, {"running", true}}))
      << signed_in->dump();
  EXPECT_EQ(platform.count("POST", "/api/v1/auth/login"), 1u);
  // The page's sign-in is the pipe's: the account is no administrator.
  EXPECT_EQ(ask_development_pipe(R"({"type":"status"})"
                                 "\n"),
            R"({"error":"只有已登录的管理员可以使用本地直测","ok":false})"
            "\n");
  screenshot("startup-signed-in");

  auto exit = point(170, 220);
  ASSERT_TRUE(xdotool({"mousemove", exit[0], exit[1], "click", "1"}));
  // The program has to end by itself after the click on exit; no signal is sent here, unlike in
  // the tests that terminate it.
  EXPECT_EQ(program.wait(30s), 0) << stderr_of(1);
  const std::vector<std::string> types = agent.request_types();
  EXPECT_FALSE(types.empty());
  // EXPECT_FALSE above does not stop the test, and back() on an empty vector is undefined, so this
  // check is needed. ui_closed must be the last request the agent receives.
  if (!types.empty()) {
    EXPECT_EQ(types.back(), "ui_closed");
  }
  // What the run left in the local data folder is the user's alone: the
  // web view's folder too, whose content is the web engine's own.
  const fs::path local = world_.local_app_data();
  EXPECT_TRUE(fs::exists(config_dir() / "device.json"));
  EXPECT_TRUE(fs::is_directory(local / "com.tovik.pellacor"));
  // Compared with an empty list instead of tested for emptiness, so a failure prints the offending
  // paths.
  EXPECT_EQ(not_user_only(local, {local / "com.tovik.pellacor"}), std::vector<std::string>{});
}

}  // namespace
}  // namespace tovik::test
