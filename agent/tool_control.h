// The control requests that act on tools already running: stop, bringing
// forward and the running status. All run on the control server's thread;
// the running-tools lock is taken only for a prune, a lookup or a change,
// never across a wait, a sleep or the window search, so an entry may change
// between two lock periods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "agent/activation_pipe.h"
#include "agent/agent_state.h"
#include "base/error.h"
#include "base/json/basics.h"

namespace tovik::agent {

// Ends the module's tool: {"ok":true,"stopped":true} once its process has
// ended, {"ok":true,"stopped":false} when none runs. Fails with
// "拒绝停止正式工具实例" (`development_only` and a regular tool, which keeps
// running), "无法打开工具进程", "无法结束工具进程" or
// "工具进程未能在规定时间内结束" (the entry then stays). Only the tool's own
// process is ended; its session then ends and closes the job, which ends
// whatever the tool started.
Result<json::Json> stop_tool_process(AgentState& state, const std::string& module_id, bool development_only);

// Polls `running` up to `checks` times, `interval` apart, until it says the
// process has ended; false when it was still running at every check.
bool wait_for_process_end(const std::function<bool()>& running, int checks, std::chrono::milliseconds interval);

// Brings the module's running tool forward, through its activation pipe
// when its hello named one, else through its window:
//   {"ok":true,"pid":N,"status":"activated"}
//   {"ok":true,"pid":null,"status":"not_running"}
//   {"error":E,"ok":false,"status":"unresponsive"}
// A failed activation through the pipe clears the tool's heartbeat, so it
// reports unhealthy until it is heard again. The error result: the
// activation thread could not be started, which ends the agent.
Result<json::Json> activate_existing_tool(AgentState& state, const std::string& module_id,
                                          const ActivationTimes& times = {});

// The first visible, unowned top-level window of the process: restored when
// minimised, then brought to the front. False when the process has none.
bool activate_tool_window(uint32_t pid);

// {"items":[...],"ok":true}, one item per running tool.
json::Json report_running_status(AgentState& state);

}  // namespace tovik::agent
