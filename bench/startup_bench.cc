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

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "desktop/services/preferences.h"
#include "desktop/services/session.h"
#include "desktop/storage/settings.h"
#include "shell/desktop_program.h"
#include "tests/support/fake_platform.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/x_server.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kReportFd = 3;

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

struct World {
  tovik::test::TempDir dir;
  std::string server;

  // With `platform`: signed in there, automatic sign-in on.
  explicit World(tovik::test::FakePlatform* platform) {
    for (const char* folder : {"lad", "run", "data", "config", "cache"}) fs::create_directories(dir / folder);
    fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
    const tovik::test::ScopedEnv lad("LOCALAPPDATA", (dir / "lad").string());
    if (!tovik::desktop::write_setting("", (dir / "install").string())) std::abort();
    if (!platform) return;
    server = platform->base_url();
    tovik::desktop::SessionData session;
    session.server = server;
    session.device_id = "tv-3a8c6a55-2f70-4d5e-9c1e-0d6b7d2b9a41";
    session.fingerprint = std::string(64, 'e');
    session.access_token = platform->sign_in("user@mail.com", session.device_id);
    session.refresh_token = platform->refresh_token();
    session.access_expires_at = 4'000'000'000;
    session.email = "user@mail.com";
    const fs::path config = dir / "lad" / "TovikPellacor";
    fs::create_directories(config);
    if (!tovik::desktop::save_session(config / "session.dat", session)) std::abort();
    if (!tovik::desktop::save_preferences(config, tovik::desktop::Preferences{})) std::abort();
  }
  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> out = {{"LOCALAPPDATA", (dir / "lad").string()},
                                              {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                              {"XDG_DATA_HOME", (dir / "data").string()},
                                              {"XDG_CONFIG_HOME", (dir / "config").string()},
                                              {"XDG_CACHE_HOME", (dir / "cache").string()},
                                              {"NO_AT_BRIDGE", "1"},
                                              {"GDK_BACKEND", "x11"}};
    if (!server.empty()) out["TOVIK_DESKTOP_SERVER"] = server;
    return out;
  }
};

// Runs a child to its report; the time it took, or a negative value.
double timed_child(const std::vector<std::string>& argv, const World& world) {
  tovik::test::Subprocess::Options options;
  options.env = world.env();
  options.report_fd = kReportFd;
  options.stderr_file = world.dir / "stderr.txt";
  const auto start = Clock::now();
  auto child = tovik::test::Subprocess::start(argv, std::move(options));
  if (!child) return -1;
  auto report = child->read_report_line(60s);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  child->wait(10s);
  if (!report) {
    std::cerr << "no report from " << argv.back() << ": " << tovik::test::read_file(world.dir / "stderr.txt");
    return -1;
  }
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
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
  World desktop_world(&platform);
  World bare_world(nullptr);
  const std::vector<std::string> desktop = {self, "--desktop-child"};
  const std::vector<std::string> bare = {TOVIK_BENCH_SHELL, "--bare-child"};
  // One of each first, for the system's caches and the first start's files.
  timed_child(desktop, desktop_world);
  timed_child(bare, bare_world);
  std::vector<double> desktop_ms;
  std::vector<double> bare_ms;
  for (int i = 0; i < rounds; ++i) {
    desktop_ms.push_back(timed_child(desktop, desktop_world));
    bare_ms.push_back(timed_child(bare, bare_world));
  }
  auto failed = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
  };
  if (failed(desktop_ms) || failed(bare_ms)) return 1;
  if (platform.count("GET", "/api/v1/auth/me") < static_cast<size_t>(rounds)) {
    std::cerr << "the starts did not check the saved sign-in with the platform\n";
    return 1;
  }
  const double d = median(desktop_ms);
  const double b = median(bare_ms);
  std::printf(
      "start to the first bootstrap answer, median of %d: TovikPellacor %.1f ms; bare web view to its load "
      "event %.1f ms; ratio %.2f\n",
      rounds, d, b, d / b);
  return 0;
}
