// Starting and ending the agent from the desktop. The desktop never keeps
// a handle to the agent's process: it finds the agent only through its
// control pipe, starts it when no ping is answered and ends it only by a
// request. Starting it twice is harmless: a second agent exits at once and
// the pings reach the first. All of these block.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

// Texts the web interface and the installer see. The first keeps the
// Windows program name: the web interface matches on it.
inline constexpr std::string_view kAgentNotFound = "找不到 TovikAgent.exe";
inline constexpr std::string_view kStartAgent = "启动 TovikAgent";
inline constexpr std::string_view kAgentStartTimedOut = "授权代理启动超时";
inline constexpr std::string_view kCannotShutDownAgent = "无法关闭Pellacor授权代理";
inline constexpr std::string_view kAgentDidNotExit = "后台授权服务未能退出，请重新尝试更新";
inline constexpr std::string_view kCannotReachAgent = "无法连接Pellacor授权代理";
inline constexpr std::string_view kAgentKeptTools = "Pellacor授权代理未能关闭受管工具";
inline constexpr std::string_view kToolsOrAgentRemain = "Pellacor仍有受管工具或授权代理未退出";

// The agent's file names beside the desktop program, in the order tried.
inline constexpr std::string_view kAgentExecutableNames[] = {"TovikAgent", "TovikAgent-x86_64-unknown-linux-gnu"};

// Any answer to a ping means the agent runs. Otherwise the agent beside the
// running program is started, detached, with `--server` and `server`, and
// pinged after each of 50 pauses of 100 ms until it answers. Failures: the
// system's error when the running program's path is unknown, "找不到
// TovikAgent.exe", "启动 TovikAgent" over the start's error, "授权代理启动超时".
Status ensure_agent_running(const std::string& server, const AgentLinkSettings& settings = {});

// Asks the agent to shut down, before a storage migration moves the files
// its tools use. No agent counts as success; an accepted shutdown waits
// 500 ms before it returns. Failures: "后台授权服务未能退出，请重新尝试更新"
// for a reply without `ok` true, "无法关闭Pellacor授权代理" over any other
// failure of the request. It never starts the agent again.
Status shutdown_agent(const AgentLinkSettings& settings = {});

// For the uninstaller: notes the tools' processes from the running status,
// asks the agent to shut down, then waits up to 20 passes of 100 ms until
// none of those processes runs and the agent answers no ping. No agent
// counts as success at once. Failures: "无法连接Pellacor授权代理" over a
// failed shutdown request, "Pellacor授权代理未能关闭受管工具" for a reply
// without `ok` true, "Pellacor仍有受管工具或授权代理未退出" after the
// passes.
Status shutdown_for_uninstall(const AgentLinkSettings& settings = {});

// The valid `pid` of each running-status item in order (as `read_pid` reads
// it); items without one are skipped, and anything but a list gives none.
std::vector<uint32_t> collect_running_pids(const json::Json& items);

}  // namespace tovik::desktop
