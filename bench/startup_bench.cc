// The desktop program's start with a saved sign-in, to its page's first
// `bootstrap` answer (the whole start: installer modes, one-instance check,
// storage root, account files, state, configuration thread, commands,
// window, page, and the signed-in check against the platform), against the
// bare WebKitGTK window of tovik-bench-shell loading the same page to its
// load event, in alternating rounds of one run on a private X display, the
// fake platform in this process. A process per start, its files kept from
// round to round: the account files, the storage root and the web data
// are there, as for a user's later start.
//
//   tovik-bench-startup [rounds]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "bench/desktop_start.h"
#include "desktop/services/preferences.h"
#include "desktop/services/session.h"
#include "shell/desktop_program.h"
#include "tests/shell/saved_session.h"
#include "tests/support/fake_platform.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;

using tovik::bench::kReportFd;

// The program's own start, ending when the page has its first bootstrap
// answer.
int desktop_child(const char* program) {
  tovik::shell::DesktopOptions options;
  options.answered = [](std::string_view command) {
    if (command != "bootstrap") return;
    (void)!::write(kReportFd, "bootstrap\n", 10);
    std::_Exit(0);
  };
  return tovik::shell::run_desktop({program}, std::move(options));
}

// Signed in at `platform`, automatic sign-in on. The session is sealed with
// the world's own key, which its LOCALAPPDATA holds.
void sign_in(tovik::bench::DesktopWorld& world, tovik::test::FakePlatform& platform) {
  const tovik::test::ScopedEnv lad("LOCALAPPDATA", world.local_app_data().string());
  const tovik::desktop::SessionData session = tovik::test::saved_session(platform);
  const fs::path config = world.local_app_data() / "TovikPellacor";
  fs::create_directories(config);
  if (!tovik::desktop::save_session(config / "session.dat", session)) std::abort();
  if (!tovik::desktop::save_preferences(config, tovik::desktop::Preferences{})) std::abort();
  world.extra_env["TOVIK_DESKTOP_SERVER"] = session.server;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string self = fs::canonical("/proc/self/exe").string();
  if (argc >= 2 && std::string(argv[1]) == "--desktop-child") return desktop_child(argv[0]);

  const int rounds = argc >= 2 ? std::atoi(argv[1]) : 9;
  tovik::test::TestDisplay display;
  if (auto started = display.start("1366x768x24"); !started) {
    std::cerr << started.error().one_line() << "\n";
    return 1;
  }
  tovik::test::FakePlatform platform;
  platform.add_account({"user@mail.com", "secret", {{"name", "U"}}, std::nullopt});
  tovik::bench::DesktopWorld desktop_world;
  sign_in(desktop_world, platform);
  tovik::bench::DesktopWorld bare_world;
  const std::vector<std::string> desktop = {self, "--desktop-child"};
  const std::vector<std::string> bare = {TOVIK_BENCH_SHELL, "--bare-child"};
  const auto medians = tovik::bench::alternating_starts(rounds, desktop, desktop_world, bare, bare_world);
  if (!medians) return 1;
  if (platform.count("GET", "/api/v1/auth/me") < static_cast<size_t>(rounds)) {
    std::cerr << "the starts did not check the saved sign-in with the platform\n";
    return 1;
  }
  const double d = medians->first_ms;
  const double b = medians->second_ms;
  std::printf(
      "start to the first bootstrap answer, median of %d: TovikPellacor %.1f ms; bare web view to its load "
      "event %.1f ms; ratio %.2f\n",
      rounds, d, b, d / b);
  return 0;
}
