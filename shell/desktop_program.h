// The desktop program from its command line to its exit: the installer's
// modes, the one instance per user, the state, the commands and the window.
#pragma once

#include <string>
#include <vector>

#include "desktop/app/command.h"
#include "desktop/app/installer_modes.h"
#include "shell/shell.h"

namespace tovik::shell {

inline constexpr char kAppId[] = "com.tovik.pellacor";

struct DesktopOptions {
  // The window's configuration. An empty data folder becomes the web data
  // folder of the user, <local application-data folder>/com.tovik.pellacor;
  // the content policy's hosts are the deployment's.
  ShellConfig shell;
  desktop::InstallerModeCalls installer;
  // The command line a restart after an update runs again (the program's
  // own path first); empty: the one run_desktop was given.
  std::vector<std::string> restart_args;
};

// `args` is the whole command line, the program's own path first. Gives the
// exit code of an installer mode, 0 for a second start (the first has been
// told), 101 for a failed start. Once the window has run it never returns:
// the process ends with the exit code at once, dropping the commands still
// running instead of waiting for them, and without tearing down the state
// that their threads may still use.
int run_desktop(const std::vector<std::string>& args, DesktopOptions options = {});

// The bridge's way to the command table: the one place that knows the
// command form's call and answer.
CommandSink dispatch_to(desktop::Dispatcher& dispatcher);

}  // namespace tovik::shell
