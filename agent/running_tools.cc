/*
 * Edits and reads the running-tools map by two tests: the pid decides whether an entry may go, the
 * age of the last heartbeat whether it is reported healthy.
 */
#include "agent/running_tools.h"

#include "platform/process.h"

namespace tovik::agent {

bool remove_running_tool(RunningTools& tools, const std::string& module_id, uint32_t pid) {
  auto it = tools.find(module_id);
  if (it == tools.end() || it->second.pid != pid) return false;
  tools.erase(it);
  return true;
}

void prune_exited_tools(RunningTools& tools) {
  std::erase_if(tools, [](const auto& entry) { return !platform::process_is_running(entry.second.pid); });
}

json::Json running_status_items(const RunningTools& tools, std::chrono::steady_clock::time_point now) {
  json::Json items = json::Json::array();
  for (const auto& [module_id, tool] : tools) {
    // The age is cut to whole seconds, so 74.9 s counts as 74 and is healthy while 75.0 s is not.
    // Without a heartbeat, as right after a launch, the tool is unhealthy.
    const bool healthy = tool.last_heartbeat &&
                         std::chrono::duration_cast<std::chrono::seconds>(now - *tool.last_heartbeat) < kHealthyWithin;
    items.push_back({{"activation_ready", tool.activation_pipe.has_value()},
                     {"development", tool.development},
                     {"healthy", healthy},
                     {"module_id", module_id},
                     {"pid", tool.pid}});
  }
  return items;
}

}  // namespace tovik::agent
