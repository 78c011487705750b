// The desktop update install: re-check the offered release, accept only a
// proved installer from the cache, shut the agent down, run the installer
// and restart the program.
#pragma once

#include <string_view>

#include "base/error.h"
#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kUpdateProgressEvent = "desktop-update-progress";
inline constexpr std::string_view kUpdateInProgress = "更新正在进行，请稍候";
inline constexpr std::string_view kAlreadyLatest = "当前已是最新版本";
inline constexpr std::string_view kAgentStayed = "后台授权服务未能退出，请重新尝试更新";

// Sends {"type":"shutdown"}; `ok` true: a pause of the settings'
// shutdown_pause (the agent exits and lets go of its files), then success.
// Otherwise "后台授权服务未能退出，请重新尝试更新"; a pipe failure as the pipe
// client gives it ("连接授权代理" ... when no agent runs). Blocking.
Status request_agent_shutdown(const AgentLinkSettings& settings);

// Refused during a storage migration ("存储位置正在迁移，请稍候") and while
// another install runs ("更新正在进行，请稍候"); "当前已是最新版本" when the
// release is no longer offered; the verification's texts for an installer
// that is missing or not the release's. Then `desktop-update-progress`
// (phase "install"), the agent's shutdown on the blocking pool, the
// installer run from the very bytes that were proved, and the restart
// through the state's AppControl. Returns only on failure (or when no
// restart is possible here).
Status install_desktop_update(AppState& state, const AgentLinkSettings& agent_link);

}  // namespace tovik::desktop
