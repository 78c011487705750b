// TovikAgent: the background program that starts and watches the tools.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "agent/agent_main.h"
#include "platform/pipe.h"

int main(int argc, char** argv) {
  tovik::platform::ignore_broken_pipe_signal();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = tovik::agent::agent_main(args);
  int code = 0;
  if (!status) {
    std::fprintf(stderr, "Error: %s\n", status.error().report().c_str());
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // Session threads may still run; ending here skips the destructors they
  // could race with.
  std::_Exit(code);
}
