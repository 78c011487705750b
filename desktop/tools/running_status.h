// What the desktop reads from the agent's running status: the process of a
// tool that is open, the health of a tool just launched, and the running
// state of each tool of the catalogue. Each call asks the agent afresh over
// its own connections and blocks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

inline constexpr std::string_view kToolExitedDuringStart = "工具进程在启动期间退出";
inline constexpr std::string_view kToolStartTimedOut = "工具启动超时，请重试";

// The `pid` of the first item of the module, when it is a valid process id;
// none when that item's is not (later items are not looked at), when no item
// names the module, and on any failure to ask.
std::optional<uint32_t> find_running_pid(std::string_view module_id, const AgentLinkSettings& settings = {});

// Polls the running status, up to 300 times 100 ms apart, until the item of
// this module and process says `healthy` true. A failed request is polled
// through; a reply without that item fails at once with "工具进程在启动期间
// 退出" (the process left the agent's list); after the polls "工具启动超时，
// 请重试".
Status wait_tool_healthy(std::string_view module_id, uint32_t pid, const AgentLinkSettings& settings = {});

// Sets `runtime_status` on every tool of the catalogue's `tools` list: a
// copy of the agent's item for its `module_id` (the empty text when it has
// none), with `running` true when the item's `pid` is a number, or
// {"running": false} when the agent lists no such tool. Starts the agent
// first when it does not answer. Never fails: when the agent cannot be
// started or asked, the catalogue is left as it was. Tools that are not
// objects are left as they are.
void merge_runtime_status(const std::string& server, json::Json& catalog, const AgentLinkSettings& settings = {});

// The item's `module_id` when it is a text, with a copy of the item.
std::optional<std::pair<std::string, json::Json>> key_catalog_item(const json::Json& item);

}  // namespace tovik::desktop
