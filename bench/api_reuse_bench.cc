// 1,000 signed-in GETs against the fake platform, once over one reused
// connection and once with a fresh connection for each; prints requests
// per second for both and their ratio (reuse must hold: ratio above 1).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/app/app_state.h"
#include "desktop/services/api_client.h"
#include "tests/support/fake_platform.h"

namespace {

using namespace tovik::desktop;

// Opens a state of its own in the given folder, signs in, and times 1,000 requests sent one after
// another. The two calls differ only in folder and in the reuse setting, so the ratio of their
// results shows what reuse brings.
double requests_per_second(tovik::test::FakePlatform& platform, const std::filesystem::path& folder, bool reuse) {
  StartOptions options;
  options.config_dir = folder;
  options.server = platform.base_url();
  options.http.reuse_connections = reuse;
  auto state = open_app_state(options);
  if (!state) {
    std::fprintf(stderr, "%s\n", state.error().one_line().c_str());
    std::exit(1);
  }
  tovik::desktop::SessionData session;
  // The sign-in uses the device id of the state just opened, so it has to follow open_app_state.
  session.access_token = platform.sign_in("bench@mail.com", (*state)->device.device_id);
  session.refresh_token = platform.refresh_token();
  session.device_id = (*state)->device.device_id;
  (*state)->session.current.set(session);
  constexpr int kRequests = 1000;
  // Opening the state and signing in are finished by now and don't count towards the rate.
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < kRequests; ++i) {
    auto reply = send_authorized_request(**state, "GET", "/api/v1/agent/status", std::nullopt);
    if (!reply) {
      std::fprintf(stderr, "request failed: %s\n", reply.error().message().c_str());
      std::exit(1);
    }
  }
  const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  return kRequests / took.count();
}

}  // namespace

int main() {
  char pattern[] = "/tmp/tovik-bench-XXXXXX";
  if (!mkdtemp(pattern)) return 1;
  const std::filesystem::path root = pattern;
  // Set before the first state is opened, so that whatever looks up this variable stays inside the
  // temporary folder.
  setenv("LOCALAPPDATA", root.c_str(), 1);
  int status = 0;
  {
    // The inner block ends the platform's life before the folder is removed.
    tovik::test::FakePlatform platform;
    const double reused = requests_per_second(platform, root / "reused", true);
    const double fresh = requests_per_second(platform, root / "fresh", false);
    std::printf("signed-in GET, one reused connection: %.0f requests/s\n", reused);
    std::printf("signed-in GET, fresh connection each: %.0f requests/s\n", fresh);
    std::printf("reuse / fresh: %.2f\n", reused / fresh);
    // Equal rates count as failure too: reuse has to be strictly faster.
    status = reused > fresh ? 0 : 1;
  }
  std::filesystem::remove_all(root);
  return status;
}
