/*
 * Runs one agent process in a temporary folder for a benchmark. The environment is set before the
 * spawn because the child inherits it and the ping client in this process depends on it as well.
 * pid_ is -1 whenever no child is left to reap, which lets stop run twice or after a failed start.
 */
#include "bench/bench_agent.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "tests/support/control_client.h"

extern char** environ;

namespace tovik::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

BenchAgent::~BenchAgent() {
  stop();
  std::error_code ignored;
  if (!dir_.empty()) fs::remove_all(dir_, ignored);
}

bool BenchAgent::start() {
  // A writable array, since mkdtemp fills in the X characters in place.
  char pattern[] = "/tmp/tovik-bench-XXXXXX";
  if (!mkdtemp(pattern)) {
    std::perror("mkdtemp");
    return false;
  }
  dir_ = pattern;
  fs::create_directories(dir_ / "run");
  fs::permissions(dir_ / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir_ / "run").c_str(), 1);
  setenv("LOCALAPPDATA", (dir_ / "lad").c_str(), 1);

  std::string binary = TOVIK_AGENT_BINARY;
  std::string flag = "--server", server = "http://127.0.0.1:9/";
  char* args[] = {binary.data(), flag.data(), server.data(), nullptr};
  if (posix_spawn(&pid_, args[0], nullptr, nullptr, args, environ) != 0) {
    pid_ = -1;
    std::fprintf(stderr, "could not start %s\n", binary.c_str());
    return false;
  }
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  // Each failed ping is followed by a 5 ms pause; past the deadline the child is killed and
  // reaped.
  while (!test::control_exchange("{\"type\":\"ping\"}\n")) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "agent did not answer\n");
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

void BenchAgent::stop() {
  if (pid_ < 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace tovik::bench
