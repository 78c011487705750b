// The desktop program from its command line to its exit: the installer's
// modes, the one instance per user, the storage root and the state, the
// subsystems' threads, the commands and the window.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/deployment.h"
#include "desktop/app/installer_modes.h"
#include "shell/app_config.h"
#include "shell/shell.h"

namespace tovik::shell {

struct DesktopOptions {
  // The window's configuration. An empty data folder becomes the web data
  // folder of the user, <local application-data folder>/com.tovik.pellacor;
  // the content policy's hosts are the deployment's.
  ShellConfig shell;
  desktop::InstallerModeCalls installer;
  // The command line a restart after an update runs again (the program's
  // own path first); empty: the one run_desktop was given.
  std::vector<std::string> restart_args;
  // Called with a command's name once its answer is on its way to the page,
  // from whichever thread answered (benchmarks).
  std::function<void(std::string_view command)> answered;
};

// What the start-up builds before the window: the deployment beside the
// program (desktop::load_deployment), the storage root settled and current,
// and the state over the account files, the device identity, the server
// and the client and the diagnostics store. A failure is "initialize Tovik
// Pellacor" over its cause.
struct StartedState {
  desktop::Deployment deployment;
  std::shared_ptr<desktop::AppState> state;
};
Result<StartedState> initialize_state();

// `args` is the whole command line, the program's own path first. Gives the
// exit code of an installer mode, 0 for a second start (the first has been
// told), 101 for a start that fails before the display is open. From then
// on it never returns: a failed start ends the process with 101 ("initialize
// Tovik Pellacor: ..." on standard error for a failure up to the state and
// its threads, "run Tovik Pellacor: ..." for one of the window and its
// loop), and a window that has run with its exit code, at once, dropping
// the commands still running instead of waiting for them, and without
// tearing down the state that their threads and the detached ones may
// still use.
int run_desktop(const std::vector<std::string>& args, DesktopOptions options = {});

// The bridge's way to the command table: the one place that knows the
// command form's call and answer.
CommandSink dispatch_to(desktop::Dispatcher& dispatcher);

}  // namespace tovik::shell
