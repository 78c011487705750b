// The desktop's agent_request against the real agent: a ping round trip
// (connect, one request line, one reply line, close) through the desktop
// library, beside the same exchange on a raw socket in the same run, in
// alternating rounds so both meet the same machine. Prints the median and
// the 99th percentile of each and the ratio of the medians (target: the
// library within 1.5x of the raw socket).
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tools/agent_client.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

const std::string kReply = "{\"ok\":true,\"version\":\"1.3.54\"}\n";

bool desktop_ping() {
  auto reply = tovik::desktop::agent_request(tovik::desktop::ping_request());
  return reply && reply->value("ok", false);
}

// The least a client can do: one socket, one write, reads to the line feed.
bool raw_ping(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  bool ok = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0;
  static const char request[] = "{\"type\":\"ping\"}\n";
  ok = ok && ::send(fd, request, sizeof(request) - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof(request) - 1);
  std::string line;
  char buffer[8192];
  while (ok) {
    const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
    if (n <= 0) break;
    line.append(buffer, static_cast<size_t>(n));
    if (line.back() == '\n') break;
  }
  ::close(fd);
  return ok && line == kReply;
}

struct Spread {
  double median;
  double p99;
};

Spread spread(std::vector<double> micros) {
  std::sort(micros.begin(), micros.end());
  return {micros[micros.size() / 2], micros[micros.size() * 99 / 100]};
}

template <class F>
double timed(F&& f, int& failures) {
  const auto start = Clock::now();
  if (!f()) ++failures;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  char pattern[] = "/tmp/tovik-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const fs::path dir = pattern;
  fs::create_directories(dir / "run");
  fs::permissions(dir / "run", fs::perms::owner_all);
  setenv("XDG_RUNTIME_DIR", (dir / "run").c_str(), 1);
  setenv("LOCALAPPDATA", (dir / "lad").c_str(), 1);

  std::string binary = TOVIK_AGENT_BINARY;
  std::string flag = "--server", server = "http://127.0.0.1:9/";
  char* args[] = {binary.data(), flag.data(), server.data(), nullptr};
  pid_t agent = -1;
  if (posix_spawn(&agent, args[0], nullptr, nullptr, args, environ) != 0) return 1;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (dir / "run" / "tovik-pellacor" / "TovikPellacor.Agent.v1").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  const auto ready_by = Clock::now() + std::chrono::seconds(10);
  while (!raw_ping(addr)) {
    if (Clock::now() > ready_by) {
      std::fprintf(stderr, "agent did not answer\n");
      kill(agent, SIGKILL);
      return 1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  int failures = 0;
  for (int i = 0; i < 1000; ++i) {  // warm-up
    (void)timed(desktop_ping, failures);
    (void)timed([&] { return raw_ping(addr); }, failures);
  }
  failures = 0;
  std::vector<double> desktop, raw;
  desktop.reserve(static_cast<size_t>(rounds));
  raw.reserve(static_cast<size_t>(rounds));
  for (int i = 0; i < rounds; ++i) {
    desktop.push_back(timed(desktop_ping, failures));
    raw.push_back(timed([&] { return raw_ping(addr); }, failures));
  }
  const Spread d = spread(desktop), r = spread(raw);
  std::printf("agent_request ping, %d rounds: median %.1f us, p99 %.1f us\n", rounds, d.median, d.p99);
  std::printf("raw socket ping,    %d rounds: median %.1f us, p99 %.1f us\n", rounds, r.median, r.p99);
  std::printf("ratio of medians %.2f (target: at most 1.5)%s\n", d.median / r.median, failures ? " FAILURES" : "");

  kill(agent, SIGTERM);
  int status = 0;
  waitpid(agent, &status, 0);
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
