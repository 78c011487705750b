/*
 * Serves control requests in one loop: accept a client, read a line, decode it into a command,
 * write the reply. Ping, ui_closed and shutdown are answered in the loop itself, the last two
 * because they can end it; other commands go through handle_control_command. Since everything runs
 * on the calling thread, a slow handler delays the next client. Returning from the loop is what
 * starts the agent's end in agent_main.
 */
#include "agent/control_server.h"

#include "agent/diagnostics_intake.h"
#include "agent/tool_control.h"
#include "agent/tool_launch.h"
#include "base/json/record.h"
#include "platform/pipe.h"
#include "protocol/pipe_message.h"

namespace tovik::agent {

namespace {

json::Json ok_reply() { return json::Json{{"ok", true}}; }

// A handler's failure is an error reply; the server goes on.
json::Json reply_or_error(Result<json::Json> reply) {
  if (!reply) return protocol::error_reply(reply.error());
  return std::move(*reply);
}

}  // namespace

// Picks the handler at compile time from the command's type. Stop goes through reply_or_error
// here, so its failure becomes a reply; the other handlers' results are passed on as they come.
// The last branch answers types that serve_control_pipe takes out before calling.
Result<json::Json> handle_control_command(const std::shared_ptr<AgentState>& state,
                                          const protocol::ControlCommand& command) {
  return std::visit(
      [&](const auto& c) -> Result<json::Json> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, protocol::Launch>) return launch_tool_process(state, c);
        else if constexpr (std::is_same_v<C, protocol::Stop>)
          return reply_or_error(stop_tool_process(*state, c.module_id, c.development_only));
        else if constexpr (std::is_same_v<C, protocol::ActivateExisting>)
          return activate_existing_tool(*state, c.module_id);
        else if constexpr (std::is_same_v<C, protocol::RunningStatus>) return report_running_status(*state);
        else return protocol::error_reply(Error("request is answered by the control server itself"));
      },
      command);
}

Status serve_control_pipe(const std::shared_ptr<AgentState>& state, const ControlServerSettings& settings) {
  auto listener = platform::PipeListener::create(protocol::kControlPipeName);
  if (!listener) return std::move(listener).error().context("CreateNamedPipeW failed");
  for (;;) {
    auto accepted = listener->accept();
    if (!accepted) return std::move(accepted).error().context("ConnectNamedPipe failed");
    platform::PipeStream client = std::move(*accepted);

    // One point in time for the whole request, set before the first read, so a client sending byte
    // by byte gains no extra time.
    client.set_read_deadline(std::chrono::steady_clock::now() + settings.request_timeout);
    protocol::LineReader reader(client);
    auto line = reader.read_line();
    if (!line) {
      // A silent client is dropped; a broken request still ends the agent.
      if (line.error().has_code(std::errc::timed_out)) continue;
      return std::move(line).error();
    }
    auto command = json::decode_tagged(*line, protocol::kControlCommand);
    if (!command) return std::move(command).error().context("decode pipe message");

    if (std::holds_alternative<protocol::Ping>(*command)) {
      TOVIK_TRY(protocol::write_pipe_message(client, json::Json{{"ok", true}, {"version", TOVIK_VERSION}}));
    } else if (std::holds_alternative<protocol::UiClosed>(*command)) {
      // The flag must be set before the count is read. If a session is still counted here, its
      // decrement comes later and it finds the flag set; if it has already gone, the count is 0
      // and this loop ends the agent. The other order could let both sides miss each other.
      state->ui_closed.exchange(true);
      const uint64_t live = state->live_sessions.load();
      TOVIK_TRY(protocol::write_pipe_message(client, ok_reply()));
      if (live == 0) return {};
    } else if (std::holds_alternative<protocol::Shutdown>(*command)) {
      // The client gets its reply before the agent ends, and a failed write becomes the agent's
      // own result.
      return protocol::write_pipe_message(client, ok_reply());
    } else {
      auto reply = handle_control_command(state, *command);
      // A handler's error reply is an ordinary value at this point and goes to the client; an
      // error Result leaves the loop.
      TOVIK_TRY(reply);
      TOVIK_TRY(protocol::write_pipe_message(client, *reply));
    }
  }
}

}  // namespace tovik::agent
