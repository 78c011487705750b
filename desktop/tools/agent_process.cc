/*
 * Starts and stops the agent purely through agent_request and judges its state by whether a ping
 * gets a reply. ensure_agent_running pings first and launches the program only when that fails,
 * then pings until it answers. The two shutdown functions send the same request, but
 * shutdown_agent just pauses afterwards, while shutdown_for_uninstall also watches the tools'
 * processes it noted beforehand.
 */
#include "desktop/tools/agent_process.h"

#include <filesystem>
#include <optional>

#include "platform/detached_process.h"
#include "platform/file_ops.h"
#include "platform/process.h"

namespace tovik::desktop {

namespace {

namespace fs = std::filesystem;
using json::Json;

// Only the JSON value true passes: a missing member, 1 or "true" counts as a refusal.
bool ok_is_true(const Json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

// The first agent file present in the running program's folder (the
// current folder when the path names none).
Result<std::optional<fs::path>> find_agent_executable() {
  auto running = platform::process_image_path(platform::current_process_id());
  TOVIK_TRY(running);
  const fs::path folder = fs::path(*running).parent_path();
  for (std::string_view name : kAgentExecutableNames) {
    const fs::path candidate = folder.empty() ? fs::path(name) : folder / name;
    std::error_code ec;
    // With the error code overload a candidate that cannot be examined counts as absent and the
    // next name is tried, instead of an exception being thrown.
    if (fs::exists(candidate, ec)) return std::optional<fs::path>(candidate);
  }
  return std::optional<fs::path>();
}

bool any_running(const std::vector<uint32_t>& pids) {
  for (uint32_t pid : pids) {
    if (platform::process_is_running(pid)) return true;
  }
  return false;
}

}  // namespace

Status ensure_agent_running(const std::string& server, const AgentLinkSettings& settings) {
  // Only a parsed reply matters here, not its `ok`. With no agent this first ping uses up its own
  // retries, about a second by default, before anything is started.
  if (agent_request(ping_request(), settings)) return {};
  auto agent = find_agent_executable();
  TOVIK_TRY(agent);
  if (!*agent) return Error(std::string(kAgentNotFound));
  auto started = platform::start_detached(**agent, {"--server", server});
  if (!started) return std::move(started).error().context(std::string(kStartAgent));
  // Each ping retries a missing pipe too, so the default limit is well above 50 x 100 ms: with 980
  // ms of pauses per ping it comes to about 54 s.
  for (int ping = 0; ping < settings.start_pings; ++ping) {
    settings.sleep(settings.start_ping_pause);
    if (agent_request(ping_request(), settings)) return {};
  }
  return Error(std::string(kAgentStartTimedOut));
}

Status shutdown_agent(const AgentLinkSettings& settings) {
  auto reply = agent_request(shutdown_request(), settings);
  if (!reply) {
    if (is_not_found_error(reply.error())) return {};
    return std::move(reply).error().context(std::string(kCannotShutDownAgent));
  }
  if (!ok_is_true(*reply)) return Error(std::string(kAgentDidNotExit));
  settings.sleep(settings.shutdown_pause);
  return {};
}

Status shutdown_for_uninstall(const AgentLinkSettings& settings) {
  std::vector<uint32_t> pids;
  // Must come before the shutdown request, since an agent that has exited can no longer name its
  // tools. A failure here is not fatal: the list stays empty and the wait below watches the agent
  // alone.
  if (auto status = agent_request(running_status_request(), settings); status && status->is_object()) {
    if (auto items = status->find("items"); items != status->end()) pids = collect_running_pids(*items);
  }
  auto reply = agent_request(shutdown_request(), settings);
  if (!reply) {
    if (is_not_found_error(reply.error())) return {};
    return std::move(reply).error().context(std::string(kCannotReachAgent));
  }
  if (!ok_is_true(*reply)) return Error(std::string(kAgentKeptTools));
  for (int pass = 0; pass < settings.uninstall_passes; ++pass) {
    // While a tool still runs the pass fails whatever the agent does, so
    // the agent is asked only once they are gone: a ping to a pipe that is
    // gone takes its second of retries.
    if (!any_running(pids) && !agent_request(ping_request(), settings)) return {};
    settings.sleep(settings.uninstall_pause);
  }
  return Error(std::string(kToolsOrAgentRemain));
}

std::vector<uint32_t> collect_running_pids(const Json& items) {
  std::vector<uint32_t> pids;
  if (!items.is_array()) return pids;
  for (const Json& item : items) {
    // Repeated ids are kept; any_running merely asks about them twice.
    if (auto pid = read_pid(item)) pids.push_back(*pid);
  }
  return pids;
}

}  // namespace tovik::desktop
