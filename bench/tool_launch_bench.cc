// Click to "launched" for an installed tool (catalogue kept, agent running,
// its window shown at once), against the agent's own launch-to-hello of
// the same tool, in alternating rounds of one run. Prints the medians and
// what the desktop adds beyond the agent's launch reply, the health wait's
// pauses and the window's activation (target: under 50 ms).
//
//   tovik-bench-tool-launch [rounds]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/uuid.h"
#include "desktop/tools/install.h"
#include "desktop/tools/window_focus.h"
#include "tests/desktop/tools/launch_world.h"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;
namespace test = tovik::test;
namespace desktop = tovik::desktop;

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

json exchange(const json& request) {
  auto reply = test::control_exchange(tovik::json::canonical(request) + "\n");
  if (!reply) return nullptr;
  auto value = tovik::json::parse(*reply);
  return value ? *value : json(nullptr);
}

bool healthy(const json& status, uint32_t pid) {
  for (const auto& item : status.value("items", json::array())) {
    if (item.value("pid", 0u) == pid && item.value("healthy", false)) return true;
  }
  return false;
}

void stop_tool(test::LaunchWorld& world) {
  (void)exchange({{"type", "stop"}, {"module_id", "m"}, {"development_only", false}});
  test::eventually([&] { return world.status_item("m").is_null(); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  test::LaunchWorld world;
  world.serve_catalogue(json::array(
      {{{"module_id", "m"}, {"release", test::LaunchWorld::envelope(world.publish_test_tool("m", "1.0"))}}}));
  world.script_tool("m", json::array({{{"do", "window"}, {"kind", "normal"}},
                                      {{"do", "hello"}, {"module_id", "m"}, {"version", "1.0"}},
                                      {{"do", "sleep"}}}));
  // The first launch installs the tool and keeps the catalogue.
  auto first = desktop::launch_tool(world.state(), "m");
  if (!first || *first != "launched") {
    std::fprintf(stderr, "first launch: %s\n", first ? first->c_str() : first.error().one_line().c_str());
    return 1;
  }
  auto installed = desktop::install_tool_release(
      world.state(), "m",
      *tovik::json::decode_value<desktop::CatalogResponse>(world.state().catalog.replies.copy().begin()->second)
           ->tools.front()
           .release);
  if (!installed) return 1;

  std::mutex mutex;
  double slept_ms = 0;
  desktop::AgentLinkSettings link;
  link.sleep = [&](std::chrono::milliseconds pause) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(pause);
    std::lock_guard lock(mutex);
    slept_ms += ms_between(start, Clock::now());
  };

  std::vector<double> clicks, added, agent_alone, agent_replies, activations;
  for (int round = 0; round < rounds; ++round) {
    // The desktop's launch.
    stop_tool(world);
    slept_ms = 0;
    const auto click = Clock::now();
    auto launched = desktop::launch_tool(world.state(), "m", link);
    const auto done = Clock::now();
    if (!launched || *launched != "launched") {
      std::fprintf(stderr, "launch: %s\n", launched ? launched->c_str() : launched.error().one_line().c_str());
      return 1;
    }
    const uint32_t pid = world.status_item("m").value("pid", 0u);
    const auto focus_start = Clock::now();
    if (!desktop::focus_process_window(pid, desktop::kFocusTotalWait, desktop::kFocusPollPeriod)) return 1;
    const double activation = ms_between(focus_start, Clock::now());
    clicks.push_back(ms_between(click, done));
    activations.push_back(activation);

    // The agent alone: its launch request until it reports the hello.
    stop_tool(world);
    auto request =
        desktop::tool_launch_request(world.state(), *installed, tovik::uuid_v4(), world.root() / "data" / "m",
                                     world.root() / "icons" / "tovik-pellacor.png");
    if (!request) return 1;
    const auto sent = Clock::now();
    const json reply = exchange(*request);
    const double agent_reply = ms_between(sent, Clock::now());
    const uint32_t agent_pid = reply.value("pid", 0u);
    while (!healthy(exchange({{"type", "running_status"}}), agent_pid)) {
      if (ms_between(sent, Clock::now()) > 10000) return 1;
    }
    agent_alone.push_back(ms_between(sent, Clock::now()));
    agent_replies.push_back(agent_reply);
    // The launch request's reply is the agent's work (checks and start),
    // which the click waits for too.
    added.push_back(clicks.back() - slept_ms - activation - agent_reply);
  }
  stop_tool(world);
  const double extra = median(added);
  std::printf(
      "click to launched, %d rounds: median %.1f ms; the agent's launch to hello alone %.1f ms (its launch reply %.1f "
      "ms); window activation %.1f ms; the desktop adds %.1f ms beyond the agent's launch reply, the health wait's "
      "pauses and the activation (target < 50 ms)%s\n",
      rounds, median(clicks), median(agent_alone), median(agent_replies), median(activations), extra,
      extra < 50 ? "" : "  MISSED");
  return 0;
}
