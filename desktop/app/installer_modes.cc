/*
 * Answers the installer's command-line modes and turns each outcome into an exit code.
 * run_installer_mode tests the modes in a fixed order, size estimate, shutdown, then cleanup, and
 * the first match wins. Cleanup goes through run_cleanup, which parses the mode before it calls
 * uninstall_cleanup, so a missing or unknown mode removes nothing.
 */
#include "desktop/app/installer_modes.h"

#include <algorithm>

#include "base/text.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/uninstall.h"

namespace tovik::desktop {

Result<UninstallCleanupMode> parse_uninstall_cleanup_mode(std::string_view text) {
  const std::string mode = ascii_lower(lossy_utf8(text));
  if (mode == "standard") return UninstallCleanupMode::kStandard;
  if (mode == "complete") return UninstallCleanupMode::kComplete;
  return Error(std::string(kInvalidCleanupMode));
}

namespace {

Status run_cleanup(const std::vector<std::string>& args) {
  // args[2] exists only from three arguments on; "--uninstall-cleanup" given alone ends here.
  if (args.size() < 3) return Error(std::string(kMissingCleanupMode));
  auto mode = parse_uninstall_cleanup_mode(args[2]);
  TOVIK_TRY(mode);
  return uninstall_cleanup(*mode == UninstallCleanupMode::kComplete);
}

}  // namespace

std::optional<int> run_installer_mode(const std::vector<std::string>& args, const InstallerModeCalls& calls) {
  auto given = [&](std::string_view option) { return std::find(args.begin(), args.end(), option) != args.end(); };
  if (given("--estimate-uninstall-size")) {
    const uint64_t megabytes = estimate_uninstall_megabytes();
    return write_setting("UninstallEstimatedMegabytes", std::to_string(megabytes)) ? 0 : 1;
  }
  if (given("--shutdown-for-uninstall")) return calls.shutdown_for_uninstall() ? 0 : 1;
  // Unlike the two options above, this one counts only right after the program path, which fixes
  // the mode's place at args[2].
  if (args.size() >= 2 && args[1] == "--uninstall-cleanup") {
    Status done = run_cleanup(args);
    // The installer reads the outcome from here; a failure to write it
    // changes nothing about the exit code.
    (void)write_setting("UninstallCleanupError", done ? std::string() : done.error().message());
    return done ? 0 : 1;
  }
  return std::nullopt;
}

}  // namespace tovik::desktop
