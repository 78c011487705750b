/*
 * Serves JSON commands for local package testing over a named pipe, one request line and one reply
 * per connection. Each line is decoded into a command, the session is checked for admin rights,
 * and the result or the error goes back as a single reply. Connections are handled one after
 * another on one detached thread, so a long command holds up the next client. Approval builds on
 * an earlier local run: it needs the marker for that package, then the platform's acceptance, and
 * only then is it recorded locally.
 */
#include "desktop/tools/development_pipe.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "base/json/writer.h"
#include "base/text.h"
#include "desktop/services/api_client.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/tools/agent_process.h"
#include "desktop/tools/approvals.h"
#include "desktop/tools/install.h"
#include "desktop/tools/local_test.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_records.h"
#include "platform/pipe.h"
#include "protocol/control.h"
#include "protocol/pipe_message.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The request line through an 8 KiB buffer: the bytes up to and including
// the first line feed, or up to the end of the data. A line past the limit
// is read to its end and dropped, so that its writer, done writing, reads
// the refusal.
Result<std::string> read_request(platform::PipeStream& client) {
  std::string line;
  bool too_large = false;
  char buffer[8192];
  for (;;) {
    auto n = client.read_some(buffer, sizeof(buffer));
    TOVIK_TRY(n);
    if (*n == 0) break;
    const void* newline = std::memchr(buffer, '\n', *n);
    // Counts the line feed itself: one at offset 4 gives 5 bytes. Bytes behind it in the buffer
    // are ignored, as a connection carries one request.
    const size_t take = newline ? static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1 : *n;
    // Tested before appending, so `line` never grows past the limit. The line feed counts towards
    // it, and a line of exactly the limit passes.
    if (!too_large && line.size() + take > kMaxDevelopmentRequest) {
      too_large = true;
      line.clear();
      // clear alone may keep the capacity; this asks for the memory back while the rest of the
      // line is drained.
      line.shrink_to_fit();
    }
    if (!too_large) line.append(buffer, take);
    if (newline) break;
  }
  if (too_large) return Error(kDevelopmentRequestTooLarge);
  // Checked on the whole line, because a multi-byte character may be split between two reads.
  if (!is_valid_utf8(line)) {
    return Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return line;
}

// A missing `ok`, or one that is not a boolean, counts as failure.
bool replied_ok(const Json& reply) {
  const Json* ok = member(reply, "ok");
  return ok && ok->is_boolean() && ok->get<bool>();
}

// The reply's member as it came; null when absent.
Json member_or_null(const Json& reply, std::string_view key) {
  const Json* value = member(reply, key);
  return value ? *value : Json(nullptr);
}

Result<Json> development_status(AppState& state, const DevelopmentStatus& command, const AgentLinkSettings& link) {
  TOVIK_TRY(ensure_agent_running(state.server, link));
  auto reply = agent_request(running_status_request(), link);
  TOVIK_TRY(reply);
  const Approvals approvals = load_approvals(state.storage.location);
  bool approved = false;
  // Worked out only when digest, module id and version are all given; otherwise it stays false and
  // the full list is still returned. The digest must match too, so a rebuilt package under the
  // same version shows as not approved.
  if (command.package_sha256 && command.module_id && command.version) {
    auto it = approvals.find(approval_key(*command.module_id, *command.version));
    approved = it != approvals.end() && it->second == *command.package_sha256;
  }
  Json listed = Json::object();
  for (const auto& [key, digest] : approvals) listed[key] = digest;
  return Json{{"approvals", std::move(listed)},
              {"approved", approved},
              {"ok", true},
              {"running", member_or_null(*reply, "items")}};
}

Result<Json> development_stop(AppState& state, const DevelopmentStop& command, const AgentLinkSettings& link) {
  TOVIK_TRY(ensure_agent_running(state.server, link));
  auto reply = agent_request(stop_request(command.module_id, true), link);
  TOVIK_TRY(reply);
  if (!replied_ok(*reply)) {
    // The agent's own error text is passed on when it gives one, else a fixed message stands in.
    const std::string* error = text_member(*reply, "error");
    return Error(error ? *error : std::string(kStopLocalTestFailed));
  }
  return Json{{"ok", true}, {"stopped", member_or_null(*reply, "stopped")}};
}

Result<Json> development_approve(AppState& state, const DevelopmentApprove& command) {
  auto manifest = inspect_local_test_package(fs::path(command.package), command.package_sha256);
  TOVIK_TRY(manifest);
  const std::string* module_id = text_member(*manifest, "module_id");
  if (!module_id) return manifest_missing("module_id");
  const std::string* version = text_member(*manifest, "version");
  if (!version) return manifest_missing("version");
  // The package's manifest must agree with the command, so the approval is filed under the id and
  // version the caller named.
  if (*module_id != command.module_id || *version != command.version) return Error(kApprovalMismatch);
  // The id becomes a folder name of the marker's path.
  if (!is_single_folder_name(*module_id)) return Error(kToolFolderNameInvalid);

  const fs::path marker = local_test_marker(state.storage.location.current(), *module_id, command.package_sha256);
  auto ran = storage::read_utf8_file(marker);
  // A missing marker and one with another digest get the same refusal, so a run of a different
  // build does not count.
  if (!ran || *ran != command.package_sha256) return Error(kNotRunHere);

  const Json body{{"device_id", state.device.device_id},
                  {"module_id", *module_id},
                  {"package_sha256", command.package_sha256},
                  {"version", *version}};
  // The platform is asked before the local file is touched, so a failed request leaves the
  // recorded approvals as they were.
  auto reply = send_authorized_request(state, "POST", kDevelopmentApprovalsPath, body);
  TOVIK_TRY(reply);

  Approvals approvals = load_approvals(state.storage.location);
  // There is one digest per module and version: approving a second build of the same version
  // replaces the first.
  approvals[approval_key(*module_id, *version)] = command.package_sha256;
  TOVIK_TRY(save_approvals(state.storage.location, approvals));
  return Json{{"approved", member_or_null(*reply, "approved")},
              {"module_id", *module_id},
              {"ok", true},
              {"package_sha256", command.package_sha256},
              {"version", *version}};
}

}  // namespace

// The session and admin checks stand ahead of the dispatch because the status, stop and approve
// functions do not repeat them.
Result<Json> handle_development_command(AppState& state, const DevelopmentCommand& command,
                                        const AgentLinkSettings& link) {
  auto session = current_session(state);
  TOVIK_TRY(session);
  if (!session->is_admin) return Error(kLocalTestAdminsOnly);
  // Status and stop stay available during a migration; only run and approve are held back.
  const bool changes_files =
      std::holds_alternative<DevelopmentRun>(command) || std::holds_alternative<DevelopmentApprove>(command);
  if (changes_files && state.storage.migration_in_progress.load()) return Error(std::string(kMigrationRunning));

  // The last branch takes whatever alternative is left, so a type added to the variant needs its
  // own branch, or it is handed to development_approve.
  return std::visit(
      [&](const auto& c) -> Result<Json> {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, DevelopmentRun>) return run_local_test(state, c, link);
        else if constexpr (std::is_same_v<C, DevelopmentStatus>) return development_status(state, c, link);
        else if constexpr (std::is_same_v<C, DevelopmentStop>) return development_stop(state, c, link);
        else return development_approve(state, c);
      },
      command);
}

// Decoding and handling errors both become reply lines, so the caller always has something to
// send.
std::string answer_development_request(AppState& state, std::string_view line, const AgentLinkSettings& link) {
  auto command = json::decode_tagged(line, kDevelopmentCommand);
  if (!command) return protocol::pipe_line(protocol::error_reply(command.error()));
  auto reply = handle_development_command(state, *command, link);
  return protocol::pipe_line(reply ? *reply : protocol::error_reply(reply.error()));
}

// Runs until accept fails or a stop is requested. The stop is looked at only after a connection
// arrives, so ending an idle server takes a further connection, which gets no reply.
Status serve_development_pipe(AppState& state, const DevelopmentPipeSettings& settings) {
  auto listener = platform::PipeListener::create(settings.pipe_name);
  if (!listener) return std::move(listener).error().context("CreateNamedPipeW failed");
  // The listener exists by now, so whoever learns the path from this call can connect to it.
  if (settings.on_serving) settings.on_serving(listener->path().string());
  for (;;) {
    // Peers of another user are dropped inside, before anything is read.
    auto accepted = listener->accept();
    if (!accepted) return std::move(accepted).error().context("ConnectNamedPipe failed");
    if (settings.stop_requested && settings.stop_requested()) return {};
    // The stream belongs to one turn of the loop and is destroyed before the next accept.
    platform::PipeStream client = std::move(*accepted);
    auto line = read_request(client);
    const std::string reply = line ? answer_development_request(state, *line, settings.agent_link)
                                   : protocol::pipe_line(protocol::error_reply(line.error()));
    // A client gone before its reply only loses its reply.
    (void)client.write_all(reply);
  }
}

void development_pipe_thread(const std::shared_ptr<AppState>& state, const DevelopmentPipeSettings& settings) {
  Status served = serve_development_pipe(*state, settings);
  // A requested stop returns success and prints nothing; a failed create or accept is what gets
  // here.
  if (!served) std::fprintf(stderr, "development pipe stopped: %s\n", served.error().one_line().c_str());
}

void start_development_pipe(std::shared_ptr<AppState> state, DevelopmentPipeSettings settings) {
  try {
    // The thread owns its copies of the state pointer and the settings, so both outlive this call;
    // once detached, it cannot be joined.
    std::thread([state = std::move(state), settings = std::move(settings)] {
      development_pipe_thread(state, settings);
    }).detach();
  } catch (const std::system_error&) {
    // std::thread throws when no thread can be started; the process then ends instead of running
    // on without the pipe.
    std::fputs("failed to spawn thread\n", stderr);
    std::abort();
  }
}

}  // namespace tovik::desktop
