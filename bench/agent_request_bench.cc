// The desktop's agent_request against the real agent: a ping round trip
// (connect, one request line, one reply line, close) through the desktop
// library, beside the same exchange on a raw socket in the same run, in
// alternating rounds so both meet the same machine. Prints the median and
// the 99th percentile of each and the ratio of the medians (target: the
// library within 1.5x of the raw socket).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/bench_agent.h"
#include "desktop/tools/agent_client.h"

namespace {

using Clock = std::chrono::steady_clock;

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
  tovik::bench::BenchAgent agent;
  if (!agent.start()) return 1;

  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string path = (agent.dir() / "run" / "tovik-pellacor" / "TovikPellacor.Agent.v1").string();
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (!raw_ping(addr)) {
    std::fprintf(stderr, "no raw ping at %s\n", path.c_str());
    return 1;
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
  return failures ? 1 : 0;
}
