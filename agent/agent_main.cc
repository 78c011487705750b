/*
 * Brings the agent up in an order the later steps depend on: the queue file is not touched before
 * the instance lock is held, and the loaded queue is pruned and saved before the uploader shares
 * it. The calling thread then stays in serve_control_pipe, and its result is returned once the
 * remaining tools are closed.
 */
#include "agent/agent_main.h"

#include <system_error>

#include "agent/agent_queue.h"
#include "agent/diagnostics_upload.h"
#include "agent/platform_api.h"
#include "platform/instance_lock.h"
#include "platform/paths.h"
#include "storage/atomic_file.h"

namespace tovik::agent {

std::optional<std::string> parse_server_argument(const std::vector<std::string>& args) {
  std::optional<std::string> server;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] != "--server") continue;
    if (i + 1 < args.size()) {
      server = args[i + 1];
      // Skips the value, so "--server --server x" gives "--server" and x is ignored.
      ++i;
    } else {
      // A trailing switch also discards an earlier value: "--server a --server" gives none.
      server.reset();
    }
  }
  return server;
}

namespace {

std::filesystem::path diagnostics_dir() {
  auto base = platform::local_app_data_dir();
  const std::filesystem::path root = base ? *base : std::filesystem::path(".");
  return root / "TovikPellacor" / "diagnostics";
}

}  // namespace

Status agent_main(const std::vector<std::string>& args, const ControlServerSettings& settings) {
  // Held in this local until the function returns, so no second agent starts serving while
  // close_all is still ending tools.
  auto lock = platform::InstanceLock::acquire(kInstanceMutexName);
  if (!lock) return std::move(lock).error().context("无法创建Pellacor Agent 单实例锁");
  if (!lock->has_value()) return {};  // another agent serves this user

  auto server = parse_server_argument(args);
  if (!server) return Error("--server is required");
  auto client = net::HttpClient::create(agent_http_settings());
  TOVIK_TRY(client);
  while (!server->empty() && server->back() == '/') server->pop_back();

  const std::filesystem::path dir = diagnostics_dir();
  TOVIK_TRY(storage::create_private_folders(dir));

  auto queue = std::make_shared<AgentQueue>();
  queue->path = dir / "agent-queue.json";
  {
    std::lock_guard guard(queue->mutex);
    queue->records = load_agent_queue(queue->path);
    prune_agent_queue(queue->records, unix_now());
    save_agent_queue(queue->records, queue->path);
  }
  // Has to come before the moves below, which empty *server and this pointer; uploader and state
  // share one AgentQueue.
  start_diagnostics_uploader(*server, std::move(*client), queue, upload_settings_from_environment());

  auto state = std::make_shared<AgentState>();
  state->server = std::move(*server);
  state->queue = std::move(queue);
  Status result = serve_control_pipe(state, settings);
  // This result stands: no session may end the process now.
  state->begin_ending();
  // Windows ends the tools with the job handles at exit; here the agent
  // ends them itself, on success and on failure alike.
  state->jobs.close_all();
  return result;
}

}  // namespace tovik::agent
