// Ping round trips over the control pipe against the running agent: a
// connect, one request line, one reply line and the close, as the desktop
// does them. Prints the median and the 99th percentile.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_agent.h"
#include "tests/support/control_client.h"

namespace {

using Clock = std::chrono::steady_clock;

bool ping() {
  auto reply = tovik::test::control_exchange("{\"type\":\"ping\"}\n");
  return reply && *reply == "{\"ok\":true,\"version\":\"1.3.54\"}\n";
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20000;
  tovik::bench::BenchAgent agent;
  if (!agent.start()) return 1;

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
  return failures ? 1 : 0;
}
