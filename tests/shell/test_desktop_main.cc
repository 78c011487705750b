// TovikPellacor with the test page as its interface:
//   tovik-shell-test-desktop PAGE [ARGS...]
// opens tovik://app/PAGE and runs as the program runs with ARGS.
#include <iostream>
#include <string>
#include <vector>

#include "shell/desktop_program.h"
#include "tests/shell/test_page.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::cerr << "usage: tovik-shell-test-desktop PAGE [ARGS...]\n";
    return 2;
  }
  tovik::shell::DesktopOptions options;
  options.shell.assets = tovik::test::test_page_assets();
  options.shell.start_page = argv[1];
  options.restart_args.assign(argv, argv + argc);
  std::vector<std::string> args = {argv[0]};
  args.insert(args.end(), argv + 2, argv + argc);
  return tovik::shell::run_desktop(args, std::move(options));
}
