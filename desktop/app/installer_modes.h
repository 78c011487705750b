// The desktop program's command-line modes for its installer, checked
// before anything else starts. Each runs once in a short-lived process,
// leaves its result in a per-user setting or the exit code (0 on success, 1
// on failure), and the process exits; no window, no application state.
//
//   --estimate-uninstall-size        anywhere: UninstallEstimatedMegabytes
//   --shutdown-for-uninstall         anywhere: stops the tools and the agent
//   --uninstall-cleanup standard|complete
//                                    only as the first argument:
//                                    UninstallCleanupError ("" on success)
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "desktop/tools/agent_process.h"

namespace tovik::desktop {

inline constexpr std::string_view kMissingCleanupMode = "缺少卸载清理模式";
inline constexpr std::string_view kInvalidCleanupMode = "卸载清理模式无效";

enum class UninstallCleanupMode { kStandard, kComplete };

// The mode after ASCII lower-casing, compared whole (surrounding blanks
// make it invalid).
Result<UninstallCleanupMode> parse_uninstall_cleanup_mode(std::string_view text);

struct InstallerModeCalls {
  // Stops the tools the agent manages and the agent, and waits until they
  // are gone; no agent running counts as success.
  std::function<Status()> shutdown_for_uninstall = [] { return desktop::shutdown_for_uninstall(); };
};

// `args` is the whole command line, the program's own path first. Runs the
// mode it asks for and gives the exit code; none when it asks for no
// installer mode, and the program starts normally.
std::optional<int> run_installer_mode(const std::vector<std::string>& args, const InstallerModeCalls& calls = {});

}  // namespace tovik::desktop
