// What the window benchmarks share: a user's folders for one program's
// starts, and a start timed from the process to the report line it writes
// on `kReportFd`.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace tovik::bench {

constexpr int kReportFd = 3;

// LOCALAPPDATA, the runtime folder and the XDG folders in a temporary
// folder, the installation folder (where the storage root goes) there too.
// Kept from round to round it is a user's second and later start: the
// account files, the storage root and the web data are there.
struct DesktopWorld {
  test::TempDir dir;
  // Added to the children's environment.
  std::map<std::string, std::string> extra_env;

  DesktopWorld();
  std::filesystem::path local_app_data() const { return dir / "lad"; }
  std::map<std::string, std::string> env() const;
};

// Runs `argv` (its mode in argv[1]) in `world` to its report line; the
// milliseconds that took, or a negative value with the child's stderr on
// stderr.
double timed_child(const std::vector<std::string>& argv, const DesktopWorld& world, std::string* line = nullptr);

double median(std::vector<double> v);

struct StartMedians {
  double first_ms = 0;
  double second_ms = 0;
};

// One start of each first (the first start makes the user's files, and the
// system's caches are warm for both alike), then `rounds` rounds of one
// start each, alternating; the median of each, or nothing where a start
// failed.
std::optional<StartMedians> alternating_starts(int rounds, const std::vector<std::string>& first,
                                               const DesktopWorld& first_world, const std::vector<std::string>& second,
                                               const DesktopWorld& second_world);

}  // namespace tovik::bench
