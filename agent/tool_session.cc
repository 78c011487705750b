/*
 * Serves one tool from its connection to its end. run_tool_session accepts the connection, checks
 * the process behind it, requires a hello that matches the launch, and then reads messages until
 * the tool closes, breaks off or sends a wrong pid. tool_session_thread wraps it and does the same
 * clean-up for every outcome: map entry, job and session count. The map and the queue are shared
 * with the rest of the agent through AgentState.
 */
#include "agent/tool_session.h"

#include <cstdio>
#include <exception>

#include "agent/activation_pipe.h"
#include "agent/running_tools.h"
#include "agent/tool_diagnostics.h"
#include "base/text.h"
#include "protocol/pipe_message.h"
#include "protocol/tool_pipe.h"

namespace tovik::agent {

std::string normalize_image_path(std::string_view path) {
  std::string text = lossy_utf8(path);
  for (char& c : text) {
    if (c == '/') c = '\\';
  }
  // The longer prefix must be tested first because it also begins with the shorter one:
  // "\\?\UNC\srv\a" becomes "\\srv\a", while the second test alone would leave "UNC\srv\a".
  // "\\?\C:\t" becomes "C:\t".
  if (text.size() >= 8 && text.starts_with("\\\\?\\UNC\\")) return "\\\\" + text.substr(8);
  if (text.starts_with("\\\\?\\")) return text.substr(4);
  return text;
}

namespace {

// A null `activation_pipe` leaves the stored pipe name as it is; a pointer to an empty optional
// clears it. If the entry carries another pid, a later launch owns it and nothing is touched.
void mark_heartbeat(AgentState& state, const ToolSession& session, const std::optional<std::string>* activation_pipe) {
  std::lock_guard guard(state.running_tools_mutex);
  auto it = state.running_tools.find(session.module_id);
  if (it == state.running_tools.end() || it->second.pid != session.child.pid()) return;
  if (activation_pipe) it->second.activation_pipe = *activation_pipe;
  it->second.last_heartbeat = std::chrono::steady_clock::now();
}

Status check_client(const ToolSession& session, const platform::PipeStream& stream) {
  auto peer = stream.peer_credentials();
  if (!peer) return std::move(peer).error().context("GetNamedPipeClientProcessId failed");
  if (peer->pid != session.child.pid()) return Error("named pipe client PID mismatch");
  // The launched process itself, even when it has exited since it connected.
  auto image = session.child.image_path();
  if (!image) {
    const bool gone = image.error().has_code(std::errc::no_such_process);
    return std::move(image).error().context(gone ? "OpenProcess failed" : "QueryFullProcessImageNameW failed");
  }
  // An image path that came back empty counts as a mismatch. Both sides are normalised alike, so
  // the changed separators do not affect the comparison.
  if (!*image ||
      !platform::image_paths_equal(normalize_image_path(session.executable), normalize_image_path(**image))) {
    return Error("named pipe client executable path mismatch");
  }
  return {};
}

}  // namespace

Status run_tool_session(AgentState& state, ToolSession& session) {
  // Waits for a connection or for the child's exit, so a tool that dies early does not hold the
  // thread; that case arrives as an empty optional.
  auto accepted = session.pipe.accept_unless_exited(session.child);
  if (!accepted) return std::move(accepted).error().context("ConnectNamedPipe failed");
  if (!accepted->has_value()) return Error("tool exited before connecting to its pipe");
  platform::PipeStream stream = std::move(**accepted);
  session.pipe.close();  // the launched process is the one client
  // The tool's end is the tool's: its exit breaks the pipe even when a
  // process it forked still holds the connection.
  stream.end_with(session.child);

  // The peer is checked before anything it sent is read.
  TOVIK_TRY(check_client(session, stream));

  protocol::LineReader reader(stream);
  auto first = reader.read_line();
  TOVIK_TRY(first);
  auto hello = json::decode<protocol::ToolHello>(*first);
  if (!hello) return std::move(hello).error().context("decode pipe message");
  // The hello must repeat the launch's module, version and id and carry the child's pid; one
  // difference ends the session.
  if (hello->type != "hello" || hello->protocol != protocol::kToolProtocol || hello->module_id != session.module_id ||
      hello->version != session.version || hello->launch_id != session.launch_id || hello->pid != session.child.pid()) {
    return Error("invalid tool handshake");
  }
  if (hello->activation_pipe && !is_valid_activation_pipe(*hello->activation_pipe)) {
    return Error("invalid activation pipe");
  }
  const std::optional<std::string> activation_pipe = hello->activation_pipe;

  ToolDiagnosticsContext diagnostics{.module_id = session.module_id,
                                     .version = session.version,
                                     .process_id = session.child.pid(),
                                     .queue = state.queue};
  // The hello counts as the first heartbeat and is the one message that sets the activation pipe.
  mark_heartbeat(state, session, &activation_pipe);
  // The context starts with recording disabled, so the policy has to be applied before the loop
  // handles the first event.
  apply_session_diagnostics_policy(diagnostics, session.diagnostics_policy);

  for (;;) {
    auto line = reader.read_line();
    // A failed read and an undecodable line end up in the same error and so take the same crash
    // path below.
    auto message =
        line ? json::decode<protocol::ToolMessage>(*line) : Result<protocol::ToolMessage>(std::move(line).error());
    if (!message) {
      // The tool is gone (or speaks no more sense): its crash, unless the
      // agent ended it on its own way out.
      if (!state.ending()) record_tool_diagnostic(diagnostics, crash_event());
      // Returns success, so the break shows up as a recorded event and not as a "tool session
      // failed" line.
      return {};
    }
    if (message->pid != session.child.pid()) return Error("tool heartbeat PID mismatch");
    // Every message with the right pid counts as a heartbeat, whatever its type. A
    // "diagnostic_event" without an event, or an unknown type, does nothing more.
    mark_heartbeat(state, session, nullptr);
    if (message->type == "diagnostic_event" && message->event) {
      record_tool_diagnostic(diagnostics, *message->event);
    } else if (message->type == "close") {
      return {};
    }
  }
}

void tool_session_thread(const std::shared_ptr<AgentState>& state, ToolSession session) {
  // Taken now because the child is closed before the map entry is removed, which needs the pid.
  const uint32_t pid = session.child.pid();
  Status status;
  try {
    status = run_tool_session(*state, session);
  } catch (const std::exception& e) {
    // Caught here so that the clean-up below still runs.
    status = Error(std::string("tool session aborted: ") + e.what());
  }
  // A tool the agent ended on its way out ended as it should.
  if (!status && !state->ending()) {
    const std::string line = "tool session failed: " + status.error().one_line() + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  }
  session.pipe.close();
  session.child.close();
  {
    std::lock_guard guard(state->running_tools_mutex);
    remove_running_tool(state->running_tools, session.module_id, pid);
  }
  // This ends a tool that is still running after its session failed, for example over a mismatched
  // hello. It comes before the count drops, so this job is closed by the time the last session
  // lets the agent exit.
  state->jobs.close(session.job);
  // Decrement, then read the flag: see AgentState.
  if (state->live_sessions.fetch_sub(1) == 1 && state->ui_closed.load()) state->exit_unless_ending();
}

}  // namespace tovik::agent
