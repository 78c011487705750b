// The desktop's side of the agent's control pipe: one connection per
// request, one compact JSON line each way.
//
// Blocking, and without a read time-out: a call waits until the agent
// answers or closes the connection. Any number of threads may call at once;
// the agent serves one connection at a time, so callers queue in its
// backlog or retry a busy pipe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "protocol/control.h"

namespace tovik::desktop {

// The web interface looks for the first text to offer a restart.
inline constexpr std::string_view kConnectAgent = "连接授权代理";
inline constexpr std::string_view kReadAgentReply = "读取授权代理响应";

// The pauses and counts of the desktop's dealings with the agent, one place
// for all of them so that tests can shorten or record them.
struct AgentLinkSettings {
  // agent_request: opens of a busy or missing pipe, and the pause between.
  int opens = 50;
  std::chrono::milliseconds open_pause{20};
  // ensure_agent_running: pings after a start, each after this pause.
  int start_pings = 50;
  std::chrono::milliseconds start_ping_pause{100};
  // shutdown_agent: the pause after an accepted shutdown.
  std::chrono::milliseconds shutdown_pause{500};
  // shutdown_for_uninstall: passes of its wait, and the pause after each.
  int uninstall_passes = 20;
  std::chrono::milliseconds uninstall_pause{100};
  // wait_tool_healthy: polls, and the pause after each.
  int health_polls = 300;
  std::chrono::milliseconds health_pause{100};
  std::function<void(std::chrono::milliseconds)> sleep = default_sleep;

  static void default_sleep(std::chrono::milliseconds pause);
};

// Sends the request (written in canonical compact form, then a line feed)
// and gives the agent's reply line parsed as one JSON value; it does not
// look at `ok`. A pipe that is busy (EAGAIN) or not found (ENOENT, or
// ECONNREFUSED: a socket file left by an agent that died) is opened again
// after a pause, 50 opens in all; that failure, or any other failure to
// open, is "连接授权代理" over the system's error. A failure to write or
// read (a reply that is not UTF-8 included) is returned as it is; a reply
// that is not one JSON value, an empty one included, is "读取授权代理响应"
// over the reader's message.
Result<json::Json> agent_request(const json::Json& request, const AgentLinkSettings& settings = {});

// The reply's `pid` when it is an integer from 1 to 4294967295.
std::optional<uint32_t> read_pid(const json::Json& reply);

// Whether the failure says that no agent serves the pipe: some link of the
// chain is the system's "not found" (ENOENT), or a stale socket's refusal.
bool is_not_found_error(const Error& error);

// The requests the desktop sends, as JSON values.
json::Json ping_request();
json::Json running_status_request();
json::Json activate_existing_request(std::string_view module_id);
json::Json stop_request(std::string_view module_id, bool development_only);
json::Json ui_closed_request();
json::Json shutdown_request();
// Every member of the launch, `data_directory` and `icon_path` included
// when empty (the agent passes them on only when they are not).
json::Json launch_request(const protocol::Launch& launch);

}  // namespace tovik::desktop
