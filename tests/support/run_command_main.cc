// Runs one desktop command outside the window, for end-to-end tests and for
// developers:
//   tovik-run-command [--download-host HOST] [--ca-file PEM] FOLDER COMMAND [ARGS]
//   tovik-run-command [--download-host HOST] [--ca-file PEM] --serve-development-pipe FOLDER
// FOLDER is the account configuration folder, ARGS the command's JSON
// object (default {}); the server is TOVIK_DESKTOP_SERVER or the
// deployment's (deployment.json beside this program, else the built-in
// one), and the options override the deployment's host and CA file. The
// storage root is the one FOLDER's storage.json records, else FOLDER/storage;
// nothing is moved or prepared at start. Prints the command's JSON answer on
// standard output and exits 0, or its error text on standard error and
// exits 1 (2 for a bad call). With --serve-development-pipe it serves the
// development pipe for FOLDER's signed-in account instead, printing
// "serving SOCKET" once the pipe is there, until it is ended; a failure of
// the pipe is "development pipe stopped: ..." on standard error and exit 1.
#include <iostream>
#include <string>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/app/pool.h"
#include "desktop/app/subsystems.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/storage_root.h"
#include "desktop/tools/development_pipe.h"
#include "desktop/tools/tool_launch.h"

namespace {

int usage() {
  std::cerr << "usage: tovik-run-command [--download-host HOST] [--ca-file PEM] FOLDER COMMAND [ARGS-JSON]\n"
               "       tovik-run-command [--download-host HOST] [--ca-file PEM] --serve-development-pipe FOLDER\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tovik;
  using namespace tovik::desktop;
  StartOptions options;
  auto deployment = load_deployment();
  if (!deployment) {
    std::cerr << deployment.error().report() << "\n";
    return 1;
  }
  options.deployment = std::move(*deployment);
  int i = 1;
  bool serve_pipe = false;
  for (; i + 1 < argc && std::string(argv[i]).starts_with("--"); i += 2) {
    const std::string flag = argv[i];
    if (flag == "--serve-development-pipe") {
      serve_pipe = true;
      --i;
    } else if (flag == "--download-host") {
      options.deployment.download_host = argv[i + 1];
    } else if (flag == "--ca-file") {
      options.deployment.ca_file = argv[i + 1];
    } else {
      return usage();
    }
  }
  if (serve_pipe ? argc - i != 1 : (argc - i < 2 || argc - i > 3)) return usage();
  options.config_dir = argv[i];
  const std::string name = serve_pipe ? "" : argv[i + 1];
  auto args = json::parse(argc - i == 3 ? argv[i + 2] : "{}");
  if (!args) {
    std::cerr << "ARGS: " << args.error().message() << "\n";
    return 2;
  }

  auto state = open_app_state(options);
  if (!state) {
    std::cerr << state.error().report() << "\n";
    return 1;
  }
  auto recorded = desktop::load_storage_config(options.config_dir);
  if (!recorded) {
    std::cerr << recorded.error().report() << "\n";
    return 1;
  }
  (*state)->storage.location.set(*recorded ? **recorded : options.config_dir / "storage");
  if (serve_pipe) {
    DevelopmentPipeSettings settings;
    settings.on_serving = [](const std::string& socket) { std::cout << "serving " << socket << std::endl; };
    development_pipe_thread(*state, settings);
    return 1;
  }
  WorkerPool commands(4);
  // The program's own table: the window's commands answer that there is
  // no window.
  CommandTable table;
  add_desktop_commands(table);
  Dispatcher dispatcher(*state, table, commands);
  auto answer = call_command(dispatcher, name, std::move(*args));
  if (!answer) {
    std::cerr << answer.error().message() << "\n";
    return 1;
  }
  std::cout << answer->text() << "\n";
  return 0;
}
