/*
 * Checks a launch request against its digests, starts the tool and passes it to a detached session
 * thread. start_tool makes its checks on files, ids and running instances before it creates the
 * pipe and the process, so a refusal there has nothing to undo. After the start it enters the tool
 * in the map and counts the session while no thread exists yet, because the thread relies on both
 * and takes both back at its end. If the thread cannot be started, launch_tool_process takes them
 * back itself.
 */
#include "agent/tool_launch.h"

#include <filesystem>
#include <system_error>
#include <thread>

#include "agent/running_tools.h"
#include "agent/tool_session.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "platform/file_tree.h"
#include "platform/pipe.h"
#include "platform/process.h"
#include "protocol/tool_pipe.h"
#include "storage/file_digest.h"

namespace tovik::agent {

namespace fs = std::filesystem;

bool digests_match(std::string_view a, std::string_view b) { return equals_ascii_ci(a, b); }

bool valid_component_id(std::string_view id) {
  if (id.size() < 3) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
  }
  return true;
}

bool unsafe_critical_path(std::string_view key) {
  if (key.empty() || key[0] == '/' || key[0] == '\\') return true;
  // A drive prefix is refused even without a separator after it: "C:lib" fails just as "C:\lib"
  // does.
  const bool drive =
      key.size() >= 2 && key[1] == ':' && ((key[0] >= 'a' && key[0] <= 'z') || (key[0] >= 'A' && key[0] <= 'Z'));
  if (drive) return true;
  // Only a whole part equal to ".." counts: "lib\..\a" is refused, "lib/..a/b" passes. After a
  // trailing separator, start equals the size and the last part is simply empty.
  size_t start = 0;
  while (start <= key.size()) {
    const size_t end = key.find_first_of("/\\", start);
    const std::string_view part =
        key.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return true;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return false;
}

bool valid_launch_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

namespace {

// canonical follows links and fails on a path that does not exist, so the later steps work on the
// real location.
Result<fs::path> resolve(const std::string& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(fs::path(path), ec);
  if (ec) return system_error(ec);
  return resolved;
}

Error component_verification_error(const std::string& key) {
  return Error("component critical file verification failed: " + key);
}

// Checks one component and gives its resolved folder.
Result<fs::path> verify_component(const protocol::ComponentLaunch& component) {
  auto folder = resolve(component.path);
  if (!folder) return std::move(folder).error().context("resolve component " + component.component_id);
  std::error_code ec;
  // An empty file list is refused too, since the loop below would otherwise accept the component
  // with nothing verified.
  if (!fs::is_directory(*folder, ec) || component.files.empty()) {
    return Error("component is missing critical files: " + component.component_id);
  }
  for (const auto& [key, digest] : component.files) {
    if (unsafe_critical_path(key)) return Error("component contains unsafe critical path");
    std::string relative = key;
    // A backslash is an ordinary file name character on POSIX systems, so "lib\a.dll" has to
    // become "lib/a.dll" to be found. unsafe_critical_path has already split at both separators,
    // so this cannot bring in a new "..".
    for (char& c : relative) {
      if (c == '\\') c = '/';
    }
    const fs::path file = *folder / relative;
    if (!fs::is_regular_file(file, ec)) return component_verification_error(key);
    auto actual = storage::sha256_file_hex(file);
    TOVIK_TRY(actual);
    if (!digests_match(*actual, digest)) return component_verification_error(key);
  }
  return folder;
}

// A start that failed answers with the system's error, as a failed
// CreateProcessW does; a tool that could not enter its job keeps that text.
Error start_failure(Error error) {
  if (error.message() == platform::kJobAssignmentFailed) return error;
  const auto& chain = error.chain();
  // Searches the chain from its end for a link with a code and answers with that link alone, which
  // leaves out the context of the others. If no link has a code, the error is returned unchanged.
  for (auto link = chain.rbegin(); link != chain.rend(); ++link) {
    if (link->code) return Error(link->message, link->code);
  }
  return error;
}

// Every step of a launch up to the tool's start in its job; a failure is
// the launch's refusal and leaves nothing behind.
Result<ToolSession> start_tool(const std::shared_ptr<AgentState>& state, const protocol::Launch& launch) {
  auto executable = resolve(launch.executable);
  if (!executable) return std::move(executable).error().context("resolve " + launch.executable);
  // Hashed and started through one open file: a file swapped in under the
  // name meanwhile is never run.
  auto program = platform::OpenedFile::open(*executable, platform::Links::kFollow);
  TOVIK_TRY(program);
  auto digest = storage::sha256_file_hex(*program);
  TOVIK_TRY(digest);
  if (!digests_match(*digest, launch.executable_sha256)) {
    return Error("installed executable hash does not match release manifest");
  }

  // Serves twice: its keys expose a duplicate id, and the whole object becomes
  // TOVIK_COMPONENTS_JSON for the tool.
  json::Json components = json::Json::object();
  std::optional<std::string> dotnet_root;
  for (const protocol::ComponentLaunch& component : launch.components) {
    if (!valid_component_id(component.component_id)) return Error("invalid component id");
    // Tested before verify_component, so a repeated id is refused without hashing its files.
    if (components.contains(component.component_id)) return Error("duplicate component id");
    auto folder = verify_component(component);
    TOVIK_TRY(folder);
    auto folder_text = json::path_to_json_text(folder->native());
    TOVIK_TRY(folder_text);
    if (component.component_id == kDotnetComponent) dotnet_root = *folder_text;
    components[component.component_id] = {{"path", *folder_text}, {"version", component.version}};
  }

  // This check and the insert after the start are separate lock periods. No second launch can come
  // between them because launches run on the one control server thread. An entry whose process has
  // ended does not block the launch and is dropped here.
  if (launch.single_instance) {
    std::lock_guard guard(state->running_tools_mutex);
    auto it = state->running_tools.find(launch.module_id);
    if (it != state->running_tools.end()) {
      if (platform::process_is_running(it->second.pid)) return Error("该工具已经在运行，请打开现有窗口");
      state->running_tools.erase(it);
    }
  }

  // Has to come before the id is joined to the pipe name: an id such as "a/b" would otherwise put
  // a separator into it.
  if (!valid_launch_id(launch.launch_id)) return Error("invalid launch id");
  const std::string pipe_name = std::string(protocol::kToolPipePrefix) + launch.launch_id;
  // Where the name cannot live (no safe runtime folder, a socket path too
  // long) has no Windows counterpart: the reply says why.
  auto socket_path = platform::pipe_socket_path(pipe_name);
  TOVIK_TRY(socket_path);
  // The listener exists before the process does, so the tool can connect as soon as it runs.
  auto pipe = platform::PipeListener::create(pipe_name);
  if (!pipe) return std::move(pipe).error().context("CreateNamedPipeW failed");

  platform::ProcessLaunch command;
  command.program = *executable;
  // The command holds only a pointer to the open file, so `program` must stay alive until
  // start_in_job has returned.
  command.executable = &*program;
  // The tool has to send this id back in its hello; run_tool_session refuses any other.
  command.arguments = {"--tovik-launch-id", launch.launch_id};
  command.working_directory = executable->has_parent_path() ? executable->parent_path() : fs::path(".");
  // The tool knows its pipe by the socket's path.
  command.environment = {{"TOVIK_AGENT_PIPE", pipe->path().native()},
                         {"TOVIK_COMPONENTS_JSON", json::canonical(components)},
                         {"TOVIK_DEVELOPMENT", launch.development ? "1" : "0"}};
  // Only a launch that lists the kDotnetComponent component gets these. They point the .NET host
  // at the verified folder, and the "0" tells it not to look for frameworks elsewhere.
  if (dotnet_root) {
    command.environment.emplace_back("DOTNET_ROOT", *dotnet_root);
    command.environment.emplace_back("DOTNET_ROOT_X64", *dotnet_root);
    command.environment.emplace_back("DOTNET_MULTILEVEL_LOOKUP", "0");
  }
  if (!launch.data_directory.empty()) command.environment.emplace_back("TOVIK_DATA_DIRECTORY", launch.data_directory);
  if (!launch.icon_path.empty()) command.environment.emplace_back("TOVIK_TOOL_ICON_PATH", launch.icon_path);

  auto started = platform::start_in_job(command);
  if (!started) return start_failure(std::move(started).error());
  const uint32_t pid = started->process.pid();

  {
    std::lock_guard guard(state->running_tools_mutex);
    RunningTool tool;
    tool.pid = pid;
    tool.development = launch.development;
    // Without single_instance a second launch of the module replaces the entry. The older tool's
    // session then finds a foreign pid there and leaves the entry alone.
    state->running_tools.insert_or_assign(launch.module_id, std::move(tool));
  }
  // Each count is taken back once, either at the end of tool_session_thread or in the catch of
  // launch_tool_process.
  state->live_sessions.fetch_add(1);

  // The job itself stays in state->jobs; the session carries only the number by which it is closed
  // later.
  return ToolSession{.pipe = std::move(*pipe),
                     .child = std::move(started->process),
                     .job = state->jobs.add(std::move(started->job)),
                     .executable = executable->native(),
                     .launch_id = launch.launch_id,
                     .module_id = launch.module_id,
                     .version = launch.version,
                     .diagnostics_policy = launch.diagnostics_policy.policy};
}

}  // namespace

Result<json::Json> launch_tool_process(const std::shared_ptr<AgentState>& state, const protocol::Launch& launch) {
  auto session = start_tool(state, launch);
  // A refusal is a normal reply to the desktop, not an error result, because an error result would
  // end the agent.
  if (!session) return protocol::error_reply(session.error());
  // Both are read before the session is moved into the thread; the catch block and the reply still
  // need them.
  const uint32_t pid = session->child.pid();
  const uint64_t job = session->job;
  try {
    // The thread gets its own shared_ptr to the state, which keeps the state alive for as long as
    // the detached thread runs.
    std::thread(tool_session_thread, state, std::move(*session)).detach();
  } catch (const std::system_error& e) {
    // Nobody would serve the tool or end it: it goes, and so does the agent.
    {
      std::lock_guard guard(state->running_tools_mutex);
      remove_running_tool(state->running_tools, launch.module_id, pid);
    }
    // Closing the job is what ends the tool that was already started.
    state->jobs.close(job);
    state->live_sessions.fetch_sub(1);
    return system_error(e.code()).context("start the tool session thread");
  }
  return json::Json{{"ok", true}, {"pid", pid}};
}

}  // namespace tovik::agent
