// Upkeep of the running-tools map. Callers hold `running_tools_mutex`.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <unordered_map>

#include "agent/agent_state.h"
#include "base/json/basics.h"

namespace tovik::agent {

using RunningTools = std::unordered_map<std::string, RunningTool>;

inline constexpr std::chrono::seconds kHealthyWithin{75};

// Removes the module's entry when it still carries this pid (a later launch
// of the same module owns it otherwise); whether it removed one.
bool remove_running_tool(RunningTools& tools, const std::string& module_id, uint32_t pid);

// Drops the entries whose process has ended.
void prune_exited_tools(RunningTools& tools);

// One item per entry, in the map's order: activation_ready, development,
// healthy (a heartbeat fewer than 75 whole seconds before `now`), module_id,
// pid.
json::Json running_status_items(const RunningTools& tools, std::chrono::steady_clock::time_point now);

}  // namespace tovik::agent
