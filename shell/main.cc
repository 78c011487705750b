// The desktop program. For now it serves only the installer's command-line
// modes; the window comes later.
#include <iostream>
#include <string>
#include <vector>

#include "desktop/app/installer_modes.h"

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv, argv + argc);
  if (auto code = tovik::desktop::run_installer_mode(args)) return *code;
  std::cerr << "run Tovik Pellacor: the window is not built yet; only --estimate-uninstall-size, "
               "--shutdown-for-uninstall and --uninstall-cleanup standard|complete run\n";
  return 101;
}
