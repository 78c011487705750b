// Package download and file digest against the command-line tools, on the
// same data in the same run:
//  - download_package of a package from the fake platform on loopback
//    (with its progress events going to a counting emitter) against
//    `curl -o` of the same address (target: at least 0.9x curl's rate);
//  - sha256_file_hex of the downloaded file against
//    `openssl dgst -sha256` (target: within 10%).
//
//   tovik-bench-package-download [MiB] [rounds]     (default 512, 3)
//
// Each side runs `rounds` times, the two alternating, and the best time of
// each counts: the least disturbed run of either on a shared machine.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>

#include "desktop/app/app_state.h"
#include "desktop/tools/file_digest.h"
#include "desktop/tools/package_download.h"
#include "tests/support/fake_platform.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

class CountingEvents : public tovik::desktop::EventEmitter {
 public:
  tovik::Status emit(std::string_view, const tovik::desktop::EventPayload& payload) override {
    ++count;
    bytes += payload.text().size();
    return {};
  }
  std::atomic<uint64_t> count{0};
  std::atomic<uint64_t> bytes{0};
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

bool run(const std::string& command) {
  if (std::system(command.c_str()) == 0) return true;
  std::fprintf(stderr, "failed: %s\n", command.c_str());
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const uint64_t mebibytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const uint64_t size = mebibytes << 20;
  const fs::path dir = fs::temp_directory_path() / ("tovik-bench-download-" + std::to_string(::getpid()));
  fs::create_directories(dir / "packages");

  // The package: 1 MiB of random bytes over and over.
  std::string block(1 << 20, '\0');
  std::mt19937_64 random(42);
  for (size_t i = 0; i < block.size(); i += 8) {
    const uint64_t word = random();
    std::memcpy(block.data() + i, &word, 8);
  }
  tovik::test::FakePlatform server;
  tovik::test::FakePlatform::Download package;
  package.block = block;
  package.size = size;
  server.serve_download("/downloads/bench.tvpkg", package);
  const std::string url = server.base_url() + "/downloads/bench.tvpkg";

  tovik::desktop::AppState app;
  auto events = std::make_shared<CountingEvents>();
  app.events = events;
  app.deployment.download_host = "127.0.0.1";
  const fs::path ours = dir / "packages" / "ours.tvpkg";
  const fs::path theirs = dir / "packages" / "curl.tvpkg";

  double best_ours = 1e300, best_curl = 1e300, best_digest = 1e300, best_openssl = 1e300;
  std::string digest;
  for (int round = 0; round < rounds; ++round) {
    fs::remove(ours);
    events->count = 0;
    auto start = Clock::now();
    auto done = tovik::desktop::download_package(app, "bench", url, size, ours, tovik::desktop::ProgressLabels{});
    const double t = seconds_since(start);
    if (!done || fs::file_size(ours) != size) {
      std::fprintf(stderr, "download failed: %s\n", done ? "wrong size" : done.error().one_line().c_str());
      return 1;
    }
    best_ours = std::min(best_ours, t);

    fs::remove(theirs);
    start = Clock::now();
    if (!run("curl -sS -o '" + theirs.string() + "' '" + url + "'")) return 1;
    best_curl = std::min(best_curl, seconds_since(start));

    start = Clock::now();
    auto hashed = tovik::desktop::sha256_file_hex(ours);
    best_digest = std::min(best_digest, seconds_since(start));
    if (!hashed) {
      std::fprintf(stderr, "digest failed: %s\n", hashed.error().one_line().c_str());
      return 1;
    }
    digest = *hashed;

    start = Clock::now();
    if (!run("openssl dgst -sha256 '" + theirs.string() + "' > /dev/null")) return 1;
    best_openssl = std::min(best_openssl, seconds_since(start));
  }

  const double mb = static_cast<double>(size) / 1e6;
  std::printf("package of %llu MiB, best of %d rounds; %llu progress events in the last download\n",
              static_cast<unsigned long long>(mebibytes), rounds,
              static_cast<unsigned long long>(events->count.load()));
  std::printf("download_package: %.3f s, MB=%.0f/s\n", best_ours, mb / best_ours);
  std::printf("curl -o:          %.3f s, MB=%.0f/s\n", best_curl, mb / best_curl);
  std::printf("throughput ratio download_package / curl: %.3f (target: at least 0.9)\n", best_curl / best_ours);
  std::printf("sha256_file_hex:      %.3f s, MB=%.0f/s (%s)\n", best_digest, mb / best_digest, digest.c_str());
  std::printf("openssl dgst -sha256: %.3f s, MB=%.0f/s\n", best_openssl, mb / best_openssl);
  std::printf("time ratio sha256_file_hex / openssl: %.3f (target: at most 1.1)\n", best_digest / best_openssl);
  fs::remove_all(dir);
  return 0;
}
