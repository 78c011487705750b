// Ping round trips over the control pipe against the running agent: a
// connect, one request line, one reply line and the close, as the desktop
// does them. Prints the median and the 99th percentile.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/control_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

bool ping() {
  auto reply = tovik::test::control_exchange("{\"type\":\"ping\"}\n");
  return reply && *reply == "{\"ok\":true,\"version\":\"1.3.54\"}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  char pattern[] = "/tmp/tovik-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path dir = pattern;
  std::filesystem::create_directories(dir / "run");
  std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("LOCALAPPDATA", (dir / "lad").c_str(), 1);

  std::string binary = TOVIK_AGENT_BINARY;
  std::string flag = "--server", server = "http://127.0.0.1:9/";
  char* args[] = {binary.data(), flag.data(), server.data(), nullptr};
  pid_t agent = -1;
  if (posix_spawn(&agent, args[0], nullptr, nullptr, args, environ) != 0) return 1;

  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (!ping()) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "agent did not answer\n");
      kill(agent, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  for (int i = 0; i < 1000; ++i) ping();  // warm-up
  std::vector<double> micros;
  micros.reserve(static_cast<size_t>(rounds));
  int failures = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto start = Clock::now();
    if (!ping()) ++failures;
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  std::sort(micros.begin(), micros.end());
  const double median = micros[micros.size() / 2];
  const double p99 = micros[micros.size() * 99 / 100];
  std::printf("control pipe ping round trip, %d rounds: median %.1f us, p99 %.1f us (target: median < 50 us)%s\n",
              rounds, median, p99, failures ? " FAILURES" : "");

  kill(agent, SIGTERM);
  int status = 0;
  waitpid(agent, &status, 0);
  std::filesystem::remove_all(dir);
  return failures ? 1 : 0;
}
