/*
 * Times child processes that run in a private set of user folders, from just before the spawn
 * until one report line arrives. The constructor lays out the folders and writes the setting once,
 * and env() gives the same paths to each child, so later starts find what earlier ones left. A
 * failed start travels as a negative time, which alternating_starts checks for before it takes
 * medians.
 */
#include "bench/desktop_start.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <iostream>

#include "desktop/storage/settings.h"
#include "tests/support/subprocess.h"

namespace tovik::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

DesktopWorld::DesktopWorld() {
  for (const char* folder : {"lad", "run", "data", "config", "cache"}) fs::create_directories(dir / folder);
  // The XDG specification wants the runtime folder at mode 0700; replace drops whatever the umask
  // left to others.
  fs::permissions(dir / "run", fs::perms::owner_all, fs::perm_options::replace);
  // write_setting is given no root folder, so LOCALAPPDATA points into this world while it runs.
  const test::ScopedEnv lad("LOCALAPPDATA", local_app_data().string());
  if (!desktop::write_setting("", (dir / "install").string())) std::abort();
}

std::map<std::string, std::string> DesktopWorld::env() const {
  std::map<std::string, std::string> out = {{"LOCALAPPDATA", local_app_data().string()},
                                            {"XDG_RUNTIME_DIR", (dir / "run").string()},
                                            {"XDG_DATA_HOME", (dir / "data").string()},
                                            {"XDG_CONFIG_HOME", (dir / "config").string()},
                                            {"XDG_CACHE_HOME", (dir / "cache").string()},
                                            {"NO_AT_BRIDGE", "1"},
                                            {"GDK_BACKEND", "x11"}};
  // Runs last, so an extra entry overrides a default of the same name.
  for (const auto& [name, value] : extra_env) out[name] = value;
  return out;
}

double timed_child(const std::vector<std::string>& argv, const DesktopWorld& world, std::string* line) {
  test::Subprocess::Options options;
  options.env = world.env();
  options.report_fd = kReportFd;
  options.stderr_file = world.dir / "stderr.txt";
  const auto start = Clock::now();
  auto child = test::Subprocess::start(argv, std::move(options));
  if (!child) return -1;
  auto report = child->read_report_line(60s);
  // Taken before the wait below, so the child's shutdown is not counted.
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  child->wait(10s);
  if (!report) {
    std::cerr << "no report from " << argv.at(1) << ": " << test::read_file(world.dir / "stderr.txt");
    return -1;
  }
  if (line) *line = *report;
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  // For an even count this is the upper middle value: v[2] of four. v must not be empty, so
  // alternating_starts needs at least one round.
  return v[v.size() / 2];
}

std::optional<StartMedians> alternating_starts(int rounds, const std::vector<std::string>& first,
                                               const DesktopWorld& first_world, const std::vector<std::string>& second,
                                               const DesktopWorld& second_world) {
  timed_child(first, first_world);
  timed_child(second, second_world);
  std::vector<double> first_ms;
  std::vector<double> second_ms;
  for (int i = 0; i < rounds; ++i) {
    first_ms.push_back(timed_child(first, first_world));
    second_ms.push_back(timed_child(second, second_world));
  }
  auto failed = [](const std::vector<double>& v) {
    return std::any_of(v.begin(), v.end(), [](double x) { return x < 0; });
  };
  // A -1 would sort to the front and pull the median down, so one failed round voids both results.
  if (failed(first_ms) || failed(second_ms)) return std::nullopt;
  return StartMedians{median(first_ms), median(second_ms)};
}

}  // namespace tovik::bench
