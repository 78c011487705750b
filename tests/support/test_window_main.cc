// tovik-test-window KIND...: a program with windows, as a tool would have.
//
// Shows one window per KIND ("normal", "minimized", "dialog") on DISPLAY,
// each claiming this process's id, prints their ids on one line once the
// window manager shows them, and runs until its standard input closes.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/x11_probe.h"

int main(int argc, char** argv) {
  using namespace tovik::test;
  auto client = X11Client::connect();
  if (!client) {
    std::fprintf(stderr, "tovik-test-window: %s\n", client.error().one_line().c_str());
    return 1;
  }
  std::string ids;
  for (int i = 1; i < argc; ++i) {
    auto kind = parse_test_window_kind(argv[i]);
    if (!kind) {
      std::fprintf(stderr, "tovik-test-window: unknown kind %s\n", argv[i]);
      return 2;
    }
    auto window = (*client)->show_window(*kind, static_cast<uint32_t>(getpid()), "test window " + std::to_string(i));
    if (!window) {
      std::fprintf(stderr, "tovik-test-window: %s\n", window.error().one_line().c_str());
      return 1;
    }
    if (!ids.empty()) ids += ' ';
    ids += std::to_string(*window);
  }
  std::printf("%s\n", ids.c_str());
  std::fflush(stdout);

  pollfd fds[2] = {{0, POLLIN, 0}, {(*client)->fd(), POLLIN, 0}};
  while (true) {
    if (poll(fds, 2, -1) < 0) continue;
    // The display went away: nothing left to show.
    if (fds[1].revents & (POLLHUP | POLLERR)) return 0;
    if (fds[1].revents) (*client)->drain_events();
    if (fds[0].revents) {
      char buffer[256];
      if (read(0, buffer, sizeof buffer) <= 0) return 0;
    }
  }
}
