/*
 * Carries one request to the agent and one reply back over a fresh connection. agent_request opens
 * the control pipe with retries, writes the JSON line, reads up to the line feed, closes the
 * stream and parses what came. The request builders below supply its input, while read_pid and
 * is_not_found_error interpret its outcome for callers. No state is shared between calls; the
 * pauses and counts come from the settings passed in.
 */
#include "desktop/tools/agent_client.h"

#include <cstring>
#include <thread>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "platform/pipe.h"

namespace tovik::desktop {

namespace {

using json::Json;

// Comparing with a generic condition lets a code from the system category match as well. The first
// test drops links that carry no error.
bool is_code(const Error::Link& link, std::errc condition) {
  return link.code && link.code == std::make_error_condition(condition);
}

// No agent, or one that is busy: worth another open after a pause.
bool worth_retrying(const Error& error) {
  return error.has_code(std::errc::resource_unavailable_try_again) || is_not_found_error(error);
}

Result<platform::PipeStream> open_control_pipe(const AgentLinkSettings& settings) {
  auto path = platform::pipe_socket_path(protocol::kControlPipeName);
  TOVIK_TRY(path);
  // Counting starts at 1 and the limit is tested after the open, so one attempt is made even when
  // `opens` is 0. The last failure is returned without a pause: 50 opens make 49 pauses, 980 ms at
  // 20 ms each.
  for (int opens = 1;; ++opens) {
    // A full backlog is a busy pipe: no waiting for room beyond a moment.
    auto stream = platform::connect_pipe_path(*path, std::chrono::milliseconds(0));
    if (stream || opens >= settings.opens || !worth_retrying(stream.error())) return stream;
    settings.sleep(settings.open_pause);
  }
}

// One line, line feed included, or what came before the end of the data.
// No length limit: the reply of a running status grows with the tools.
Result<std::string> read_reply_line(platform::PipeStream& stream) {
  std::string line;
  char buffer[8192];
  for (;;) {
    auto n = stream.read_some(buffer, sizeof(buffer));
    TOVIK_TRY(n);
    if (*n == 0) break;
    const void* newline = std::memchr(buffer, '\n', *n);
    if (newline) {
      // The + 1 keeps the line feed. Bytes behind it in the same read are dropped: "ab\ncd" gives
      // "ab\n", which is enough because each connection carries a single reply.
      line.append(buffer, static_cast<size_t>(static_cast<const char*>(newline) - buffer) + 1);
      break;
    }
    line.append(buffer, *n);
  }
  // Checked on the whole line, not on each read, because a character of several bytes may be split
  // between two reads.
  if (!is_valid_utf8(line)) {
    return Error("stream did not contain valid UTF-8", std::make_error_code(std::errc::illegal_byte_sequence));
  }
  return line;
}

}  // namespace

void AgentLinkSettings::default_sleep(std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }

Result<Json> agent_request(const Json& request, const AgentLinkSettings& settings) {
  auto stream = open_control_pipe(settings);
  if (!stream) return std::move(stream).error().context(std::string(kConnectAgent));
  // The agent reads up to the line feed; one write carries both.
  TOVIK_TRY(stream->write_all(json::canonical(request) + "\n"));
  auto line = read_reply_line(*stream);
  // Closed before the read's result is looked at, so a failed read closes it too and the agent,
  // which serves one connection at a time, need not wait for the parsing.
  stream->close();
  TOVIK_TRY(line);
  return json::parse(*line).context(std::string(kReadAgentReply));
}

std::optional<uint32_t> read_pid(const Json& reply) {
  if (!reply.is_object()) return std::nullopt;
  auto pid = reply.find("pid");
  // Read replies hold their integers unsigned; values built here may hold
  // them signed.
  if (pid == reply.end() || !pid->is_number_integer()) return std::nullopt;
  if (pid->is_number_unsigned()) {
    // The range is tested at 64 bits, before narrowing: 4294967296 cast straight to uint32_t would
    // become 0. Taking the unsigned case first also keeps values above the int64_t range from
    // being read as negative.
    const uint64_t value = pid->get<uint64_t>();
    if (value >= 1 && value <= UINT32_MAX) return static_cast<uint32_t>(value);
    return std::nullopt;
  }
  const int64_t value = pid->get<int64_t>();
  if (value >= 1 && value <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(value);
  return std::nullopt;
}

// Searches the whole chain because agent_request wraps the system's error in its own context.
// open_control_pipe uses the same test to decide on another open, so callers see this failure only
// after the retries are used up.
bool is_not_found_error(const Error& error) {
  for (const Error::Link& link : error.chain()) {
    if (is_code(link, std::errc::no_such_file_or_directory) || is_code(link, std::errc::connection_refused))
      return true;
  }
  return false;
}

Json ping_request() { return Json{{"type", "ping"}}; }
Json running_status_request() { return Json{{"type", "running_status"}}; }
Json activate_existing_request(std::string_view module_id) {
  return Json{{"module_id", module_id}, {"type", "activate_existing"}};
}
Json stop_request(std::string_view module_id, bool development_only) {
  return Json{{"development_only", development_only}, {"module_id", module_id}, {"type", "stop"}};
}
Json ui_closed_request() { return Json{{"type", "ui_closed"}}; }
Json shutdown_request() { return Json{{"type", "shutdown"}}; }

Json launch_request(const protocol::Launch& launch) {
  // Starts as an empty array, so a launch without components sends [] and not null.
  Json components = Json::array();
  for (const protocol::ComponentLaunch& c : launch.components) {
    components.push_back(
        {{"component_id", c.component_id}, {"files", c.files}, {"path", c.path}, {"version", c.version}});
  }
  return Json{{"components", std::move(components)},
              {"data_directory", launch.data_directory},
              {"development", launch.development},
              {"executable", launch.executable},
              {"executable_sha256", launch.executable_sha256},
              {"icon_path", launch.icon_path},
              {"launch_id", launch.launch_id},
              {"module_id", launch.module_id},
              {"single_instance", launch.single_instance},
              {"type", "launch"},
              {"version", launch.version}};
}

}  // namespace tovik::desktop
