#include "tests/support/x_server.h"

#include <random>
#include <thread>

#include "tests/support/wait.h"

namespace tovik::test {

namespace {

constexpr auto kStartTimeout = std::chrono::seconds(20);
constexpr int kDisplayFd = 3;

}  // namespace

XServer::~XServer() { stop(); }

Status XServer::start(bool window_manager, std::string_view screen) {
  // A display number of our own choosing, from a wide range: -displayfd
  // alone takes the lowest free one, which a display ending in a parallel
  // test has just given up while its socket file is still being removed;
  // a web process in its sandbox, which connects through that file, then
  // finds none.
  std::random_device seed;
  std::uniform_int_distribution<int> numbers(100, 30000);
  std::string log;
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string wanted = ":";
    wanted.append(std::to_string(numbers(seed)));
    Subprocess::Options server_options;
    server_options.report_fd = kDisplayFd;
    server_options.stderr_file = dir_ / "xvfb.log";
    auto server = Subprocess::start({"/usr/bin/Xvfb", wanted, "-displayfd", std::to_string(kDisplayFd), "-nolisten",
                                     "tcp", "-noreset", "-screen", "0", std::string(screen)},
                                    std::move(server_options));
    TOVIK_TRY(server);
    server_ = std::move(*server);
    // Xvfb writes the display number once it accepts connections; a taken
    // number ends it first.
    auto number = server_.read_report_line(kStartTimeout);
    if (number && !number->empty()) {
      display_ = std::string(":").append(*number);
      break;
    }
    log = read_file(dir_ / "xvfb.log");
    server_.terminate();
  }
  if (display_.empty()) return Error("Xvfb did not start: " + log);
  if (!window_manager) return {};

  Subprocess::Options wm_options;
  // openbox keeps its settings and cache in the test's own folder.
  wm_options.env = {{"DISPLAY", display_},
                    {"XDG_CONFIG_HOME", (dir_ / "config").string()},
                    {"XDG_CACHE_HOME", (dir_ / "cache").string()}};
  wm_options.stderr_file = dir_ / "openbox.log";
  auto wm = Subprocess::start({"/usr/bin/openbox", "--sm-disable"}, std::move(wm_options));
  TOVIK_TRY(wm);
  window_manager_ = std::move(*wm);

  auto client = X11Client::connect(display_.c_str());
  TOVIK_TRY(client);
  bool ended = false;
  const bool ready = eventually(
      [&] {
        return (ended = window_manager_.wait(std::chrono::milliseconds(0)).has_value()) ||
               (*client)->window_manager_ready();
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kStartTimeout));
  if (!ready || ended) return Error("openbox did not start: " + read_file(dir_ / "openbox.log"));
  return {};
}

void XServer::stop() {
  window_manager_.terminate();
  server_.terminate();
}

Status TestDisplay::start(std::string_view screen) {
  TOVIK_TRY(server_.start(/*window_manager=*/true, screen));
  display_.emplace("DISPLAY", server_.display());
  auto probe = X11Client::connect();
  TOVIK_TRY(probe);
  probe_ = std::move(*probe);
  return {};
}

}  // namespace tovik::test
