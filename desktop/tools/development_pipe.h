// Developer mode: the desktop's development pipe, on which a developer
// tool of this machine sends one command line and reads one reply line per
// connection, served on a thread of its own for the life of the program.
//
// POSIX: the socket <runtime>/TovikPellacor.Dev.v1, 0600 in the 0700
// runtime folder; a stale socket file is replaced; a peer of another user
// (root apart) is dropped before anything is read. One connection at a
// time, each command run on the serving thread.
//
// Only the pipe itself failing ends the serving. A request that is too
// long, not UTF-8, empty or does not decode is answered with its error and
// the connection closed, and so is a client that went away before its
// reply: any program of the user could otherwise switch developer mode off
// until the desktop restarts.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/basics.h"
#include "desktop/app/app_state.h"
#include "desktop/services/records.h"
#include "desktop/tools/agent_client.h"

namespace tovik::desktop {

inline constexpr size_t kMaxDevelopmentRequest = 1048576;  // line feed included
inline constexpr char kDevelopmentRequestTooLarge[] = "直测命令过大";
inline constexpr char kLocalTestAdminsOnly[] = "只有已登录的管理员可以使用本地直测";
inline constexpr char kStopLocalTestFailed[] = "停止本地测试失败";
inline constexpr char kApprovalMismatch[] = "批准请求与工具包清单不一致";
inline constexpr char kNotRunHere[] = "该包尚未通过本机 dev-run";
inline constexpr char kDevelopmentApprovalsPath[] = "/api/v1/launcher/development/approvals";

inline constexpr std::string_view kDevelopmentPipeName = "\\\\.\\pipe\\TovikPellacor.Dev.v1";

struct DevelopmentPipeSettings {
  std::string pipe_name{kDevelopmentPipeName};
  AgentLinkSettings agent_link;
  // Called once the pipe is served, with its socket's path.
  std::function<void(const std::string& socket_path)> on_serving;
  // Asked after each connection; true ends the serving with success
  // (tests, which wake the loop with one more connection).
  std::function<bool()> stop_requested;
};

// Starts the detached thread that serves the pipe with development_pipe_thread
// for as long as the program runs. A thread that cannot be created stops
// the program with "failed to spawn thread".
void start_development_pipe(std::shared_ptr<AppState> state, DevelopmentPipeSettings settings = {});

// Serves the pipe; a failure ends it with "development pipe stopped: "
// and the failure's chain on standard error.
void development_pipe_thread(const std::shared_ptr<AppState>& state, const DevelopmentPipeSettings& settings);

// The serving loop. Returns with the pipe's failure ("CreateNamedPipeW
// failed", "ConnectNamedPipe failed" over the system's error), or with
// success once stop_requested says so.
Status serve_development_pipe(AppState& state, const DevelopmentPipeSettings& settings);

// The gate (signed in, "请先登录Tovik Pellacor"; an administrator,
// "只有已登录的管理员可以使用本地直测"; no storage migration for Run and
// Approve, "存储位置正在迁移，请稍候"), then the command. Gives its reply
// value; a failure's outermost message becomes the error reply.
Result<json::Json> handle_development_command(AppState& state, const DevelopmentCommand& command,
                                              const AgentLinkSettings& link = {});

// The reply line for one request line: the command's reply, or
// {"error": outermost message, "ok": false} for a request that does not
// decode or a command that failed; canonical compact JSON and "\n".
std::string answer_development_request(AppState& state, std::string_view line, const AgentLinkSettings& link = {});

}  // namespace tovik::desktop
