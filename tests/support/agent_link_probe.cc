// Stands in for the desktop program when a test needs one that exits: runs
// the desktop's agent start from wherever it was copied, so the agent is
// looked for beside it.
//   tovik-agent-link-probe ensure SERVER START_PINGS OPENS BAIT_FILE
// Opens BAIT_FILE without close-on-exec first (a descriptor a careless
// start would hand on), then prints the outcome ("ok" or the error on one
// line) and the number of child processes it has left ("children N"),
// zombies included. Exits 0 on success.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <string>

#include "desktop/tools/agent_process.h"
#include "tests/support/wait.h"

namespace {

int own_children() {
  const std::string self = std::to_string(::getpid());
  int count = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::istringstream status(tovik::test::read_proc_file(entry.path() / "status"));
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("PPid:")) {
        std::istringstream value(line.substr(5));
        std::string ppid;
        value >> ppid;
        if (ppid == self) ++count;
        break;
      }
    }
  }
  return count;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6 || std::string(argv[1]) != "ensure") {
    std::cerr << "usage: tovik-agent-link-probe ensure SERVER START_PINGS OPENS BAIT_FILE\n";
    return 2;
  }
  if (::open(argv[5], O_RDONLY) < 0) {
    std::cerr << "open " << argv[5] << " failed\n";
    return 2;
  }
  tovik::desktop::AgentLinkSettings settings;
  settings.start_pings = std::atoi(argv[3]);
  settings.opens = std::atoi(argv[4]);
  auto started = tovik::desktop::ensure_agent_running(argv[2], settings);
  std::cout << (started ? std::string("ok") : started.error().one_line()) << "\n"
            << "children " << own_children() << std::endl;
  return started ? 0 : 1;
}
