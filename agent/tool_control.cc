/*
 * Stops tools, brings them forward and reports on them, working from copies of map entries. Each
 * request first prunes ended processes; stop and activation then copy the module's entry out under
 * the lock and act on the copy's pid or pipe with the lock released. Since the map may change
 * during that work, whatever is written or reported afterwards comes from a fresh lookup.
 */
#include "agent/tool_control.h"

#include <optional>
#include <thread>

#include "agent/running_tools.h"
#include "platform/process.h"
#include "platform/window.h"

namespace tovik::agent {

namespace {

constexpr int kStopChecks = 30;
constexpr std::chrono::milliseconds kStopCheckInterval{100};

void prune(AgentState& state) {
  std::lock_guard guard(state.running_tools_mutex);
  prune_exited_tools(state.running_tools);
}

// Returns a copy, so the pid and pipe name stay usable after the lock is released, even if the
// entry is erased meanwhile.
std::optional<RunningTool> find_tool(AgentState& state, const std::string& module_id) {
  std::lock_guard guard(state.running_tools_mutex);
  auto it = state.running_tools.find(module_id);
  if (it == state.running_tools.end()) return std::nullopt;
  return it->second;
}

json::Json unresponsive(const Error& error) {
  return json::Json{{"error", error.message()}, {"ok", false}, {"status", "unresponsive"}};
}

}  // namespace

bool wait_for_process_end(const std::function<bool()>& running, int checks, std::chrono::milliseconds interval) {
  for (int i = 0; i < checks; ++i) {
    if (!running()) return true;
    // No sleep follows the last check: 30 checks 100 ms apart sleep 29 times, so a stop gives up
    // after about 2.9 s.
    if (i + 1 < checks) std::this_thread::sleep_for(interval);
  }
  return false;
}

Result<json::Json> stop_tool_process(AgentState& state, const std::string& module_id, bool development_only) {
  prune(state);
  const std::optional<RunningTool> tool = find_tool(state, module_id);
  if (!tool) return json::Json{{"ok", true}, {"stopped", false}};
  // A development-only stop never ends a regular tool.
  if (development_only && !tool->development) return Error("拒绝停止正式工具实例");

  {
    auto process = platform::OpenedProcess::open(tool->pid);
    if (!process) return std::move(process).error().context("无法打开工具进程");
    TOVIK_TRY(process->terminate().context("无法结束工具进程"));
  }
  if (!wait_for_process_end([&] { return platform::process_is_running(tool->pid); }, kStopChecks, kStopCheckInterval)) {
    return Error("工具进程未能在规定时间内结束");
  }
  {
    std::lock_guard guard(state.running_tools_mutex);
    // The tool's own session thread removes the same entry when it ends. Whichever comes second
    // finds nothing, or another pid, and changes nothing.
    remove_running_tool(state.running_tools, module_id, tool->pid);
  }
  return json::Json{{"ok", true}, {"stopped", true}};
}

bool activate_tool_window(uint32_t pid) {
  platform::WindowSystem windows;
  const std::vector<platform::WindowHandle> found = windows.process_windows(pid);
  if (found.empty()) return false;
  const platform::WindowHandle window = found.front();
  if (windows.is_minimized(window)) windows.restore_window(window);
  // As on Windows, whether the window manager obliges is not checked.
  windows.set_foreground_window(window);
  return true;
}

Result<json::Json> activate_existing_tool(AgentState& state, const std::string& module_id,
                                          const ActivationTimes& times) {
  prune(state);
  const char* status = "not_running";
  if (const std::optional<RunningTool> tool = find_tool(state, module_id)) {
    if (tool->activation_pipe) {
      auto outcome = activate_on_thread(*tool->activation_pipe, times);
      // Two results are nested here: the outer error leaves the function, while the inner one, a
      // failed activation, becomes an "unresponsive" reply.
      TOVIK_TRY(outcome);
      if (!*outcome) {
        std::lock_guard guard(state.running_tools_mutex);
        // `tool` is only a copy, so the reset has to reach the entry in the map, which may be gone
        // by now.
        if (auto it = state.running_tools.find(module_id); it != state.running_tools.end()) {
          it->second.last_heartbeat.reset();
        }
        return unresponsive(outcome->error());
      }
    } else if (!activate_tool_window(tool->pid)) {
      return unresponsive(Error("无法恢复工具窗口"));
    }
    status = "activated";
  }
  // The entry may have changed meanwhile: report the pid that runs now.
  json::Json reply{{"ok", true}, {"pid", nullptr}, {"status", status}};
  // The pid stays null if the entry went away after the activation, even though the status then
  // says "activated".
  if (std::optional<RunningTool> now = find_tool(state, module_id)) reply["pid"] = now->pid;
  return reply;
}

json::Json report_running_status(AgentState& state) {
  prune(state);
  std::lock_guard guard(state.running_tools_mutex);
  return json::Json{{"items", running_status_items(state.running_tools, std::chrono::steady_clock::now())},
                    {"ok", true}};
}

}  // namespace tovik::agent
