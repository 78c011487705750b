// The tool launch: what the open button of a tool card runs. It brings a
// running instance forward ("activated"), or takes the download queue's
// turn and walks the whole road: catalogue entry, icons, install (with the
// fallback release), the agent's launch, the health wait, the window,
// pruning ("launched").
//
// Every launch is one command task; launches meet only at the download
// queue, so at most one is between its turn and its end. Errors are one
// text each, the outermost message, which the web interface shows.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "base/json/record.h"
#include "desktop/app/app_state.h"
#include "desktop/app/command.h"
#include "desktop/tools/agent_client.h"
#include "desktop/tools/tool_records.h"

namespace tovik::desktop {

// The web interface offers a restart for a text that begins with this.
inline constexpr char kToolUnresponsivePrefix[] = "TOOL_UNRESPONSIVE:";
inline constexpr char kToolUnresponsive[] = "工具无响应";
inline constexpr char kToolNotFound[] = "工具不存在";
inline constexpr char kToolNotReleased[] = "工具尚未发布版本";
inline constexpr char kNoToolPid[] = "Agent 未返回有效的工具进程号";
inline constexpr char kLaunchFailed[] = "启动失败";
inline constexpr char kCannotStopUnresponsive[] = "无法结束无响应工具";
inline constexpr char kPathNotUnicode[] = "path contains invalid UTF-8 characters";
inline constexpr char kLaunchAbandoned[] = "tool launch abandoned: the program is ending";

// "activated" or "launched". `link` is the agent link's pauses and counts
// (the health wait's among them).
Result<std::string> launch_tool(AppState& app, std::string_view module_id, const AgentLinkSettings& link = {});

// The launch request for an installed release: every member of the agent's
// "launch" plus `diagnostics_policy`, the desktop's current tool policy.
Result<json::Json> tool_launch_request(AppState& app, const InstalledTool& installed, std::string_view launch_id,
                                       const std::filesystem::path& data_directory,
                                       const std::filesystem::path& icon_path);

// The commands, as the web interface calls them with `moduleId`.
Result<std::string> install_and_launch(AppState& app, std::string_view module_id);
// Stops the module's instance through the agent, waits 500 ms and
// launches it again; no migration check or agent start before the stop.
Result<std::string> restart_unresponsive_tool(AppState& app, std::string_view module_id,
                                              const AgentLinkSettings& link = {});

// The arguments of both commands.
struct ToolCommandArgs {
  std::string module_id;
};
constexpr auto json_record(std::type_identity<ToolCommandArgs>) {
  return json::record<ToolCommandArgs>("ToolCommandArgs", json::field("moduleId", &ToolCommandArgs::module_id));
}

// Adds install_and_launch and restart_unresponsive_tool to the table.
void add_tool_commands(CommandTable& table);

}  // namespace tovik::desktop
