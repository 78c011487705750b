/*
 * Takes a tool from a request to a running window: bring a running instance forward, else wait for
 * a turn in the download queue, find the tool in the catalogue, install it, ask the agent to start
 * it, wait until it is healthy, focus it and prune old versions. launch_tool does the part before
 * the turn and launch_holding_turn the rest. Restarting is a stop request followed by the same
 * launch. The command table at the end exposes both actions and turns their text into JSON
 * answers.
 */
#include "desktop/tools/tool_launch.h"

#include <optional>
#include <vector>

#include "base/json/record.h"
#include "base/json/writer.h"
#include "base/text.h"
#include "base/uuid.h"
#include "desktop/app/pool.h"
#include "desktop/services/api_client.h"
#include "desktop/services/catalog.h"
#include "desktop/services/preferences.h"
#include "desktop/services/records.h"
#include "desktop/storage/storage_commands.h"
#include "desktop/tools/agent_process.h"
#include "desktop/tools/download_progress.h"
#include "desktop/tools/download_queue.h"
#include "desktop/tools/install.h"
#include "desktop/tools/product_icon.h"
#include "desktop/tools/prune.h"
#include "desktop/tools/running_status.h"
#include "desktop/tools/window_focus.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using json::Json;

namespace {

// The pointer leads into `reply`, so it is good only while that value lives unchanged. Null covers
// a reply that is no object, a missing key and a value that is no text.
const std::string* reply_text(const Json& reply, std::string_view key) {
  if (!reply.is_object()) return nullptr;
  auto it = reply.find(key);
  return it != reply.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

bool reply_ok(const Json& reply) {
  if (!reply.is_object()) return false;
  auto ok = reply.find("ok");
  return ok != reply.end() && ok->is_boolean() && ok->get<bool>();
}

// The launch reply's `pid`: any JSON integer from 0 to 4294967295.
std::optional<uint32_t> launched_pid(const Json& reply) {
  auto pid = reply.find("pid");
  if (pid == reply.end() || !pid->is_number_integer()) return std::nullopt;
  // The range is tested before the cast, which would otherwise wrap: 4294967296 would become pid
  // 0.
  if (pid->is_number_unsigned()) {
    const uint64_t value = pid->get<uint64_t>();
    if (value <= UINT32_MAX) return static_cast<uint32_t>(value);
    return std::nullopt;
  }
  const int64_t value = pid->get<int64_t>();
  if (value >= 0 && value <= int64_t{UINT32_MAX}) return static_cast<uint32_t>(value);
  return std::nullopt;
}

// A running instance brought forward: "activated"; none: go on.
Result<std::optional<std::string>> activate_existing(AppState& app, std::string_view module_id,
                                                     const AgentLinkSettings& link) {
  auto reply = agent_request(activate_existing_request(module_id), link);
  TOVIK_TRY(reply);
  const std::string* status = reply_text(*reply, "status");
  if (reply_ok(*reply) && status && *status == "activated") {
    std::optional<uint32_t> pid = read_pid(*reply);
    // An activated reply may carry no usable pid; the running status is then asked, and if that
    // gives none as well the tool counts as activated without being focused.
    if (!pid) pid = find_running_pid(module_id, link);
    if (pid) TOVIK_TRY(focus_tool_window(app, *pid));
    return std::optional<std::string>("activated");
  }
  // An instance reported as unresponsive ends the launch here, before the queue and install steps.
  // Any other status falls through to the empty result, which lets the launch go on.
  if (status && *status == "unresponsive") {
    const std::string* error = reply_text(*reply, "error");
    return Error(kToolUnresponsivePrefix + (error ? *error : std::string(kToolUnresponsive)));
  }
  return std::optional<std::string>();
}

// The channel's catalogue: the one kept for its path, else fetched and kept
// as received (before it is decoded, so a reply that does not decode stays
// kept too).
Result<Json> catalogue_for_launch(AppState& app) {
  const bool preview = load_preferences(app.config_dir).preview_enabled;
  const std::string path(preview ? kPreviewCatalogPath : kStableCatalogPath);
  // The reply is copied out inside the callback, where the iterator is used. The request below
  // runs between the two with() calls, so two launches that both miss each fetch, and the reply
  // stored later stays.
  std::optional<Json> kept = app.catalog.replies.with([&](std::map<std::string, Json>& cache) -> std::optional<Json> {
    auto it = cache.find(path);
    if (it == cache.end()) return std::nullopt;
    return it->second;
  });
  if (kept) return std::move(*kept);
  auto reply = send_authorized_request(app, "GET", path, std::nullopt);
  TOVIK_TRY(reply);
  app.catalog.replies.with([&](std::map<std::string, Json>& cache) { cache[path] = *reply; });
  return reply;
}

bool is_mandatory(const ReleaseEnvelope& release) {
  if (!release.manifest.is_object()) return false;
  auto it = release.manifest.find("mandatory");
  return it != release.manifest.end() && it->is_boolean() && it->get<bool>();
}

Result<InstalledTool> install_with_fallback(AppState& app, std::string_view module_id, const CatalogTool& tool) {
  const ReleaseEnvelope& release = *tool.release;
  auto install = [&](const ReleaseEnvelope& r) {
    return run_blocking(app.blocking, [&app, module_id, &r] { return install_tool_release(app, module_id, r); });
  };
  auto installed = install(release);
  // A mandatory release is never replaced by its fallback. When both installs fail, the caller
  // sees the fallback's error and the first is dropped.
  if (installed || is_mandatory(release) || !tool.fallback_release) return installed;
  return install(*tool.fallback_release);
}

Result<std::string> path_for_request(const fs::path& path) {
  if (!is_valid_utf8(path.native())) return Error(kPathNotUnicode);
  return path.native();
}

// Steps from the turn on; the slot is released by the caller's scope.
Result<std::string> launch_holding_turn(AppState& app, std::string_view module_id, DownloadSlot& slot,
                                        const AgentLinkSettings& link) {
  auto catalogue = catalogue_for_launch(app);
  TOVIK_TRY(catalogue);
  auto decoded = json::decode_value<CatalogResponse>(*catalogue);
  TOVIK_TRY(decoded);
  const CatalogTool* tool = nullptr;
  for (const CatalogTool& t : decoded->tools) {
    if (t.module_id == module_id) {
      tool = &t;
      break;
    }
  }
  if (!tool) return Error(kToolNotFound);

  // The built-in icon is the default; a tool icon replaces its path only when one was obtained.
  auto icon_path = ensure_product_icon_file(app);
  TOVIK_TRY(icon_path);
  if (tool->icon_url) {
    auto tool_icon = ensure_tool_icon_file(app, module_id, *tool->icon_url);
    TOVIK_TRY(tool_icon);
    if (*tool_icon) *icon_path = **tool_icon;
  }
  if (!tool->release) return Error(kToolNotReleased);

  auto installed = install_with_fallback(app, module_id, *tool);
  TOVIK_TRY(installed);

  // Keyed by module id without the version, so a tool's versions share one data folder.
  const fs::path data_directory = app.storage.location.current() / "data" / fs::path(std::string(module_id));
  auto request = tool_launch_request(app, *installed, uuid_v4(), data_directory, *icon_path);
  TOVIK_TRY(request);
  auto reply = agent_request(*request, link);
  TOVIK_TRY(reply);
  if (!reply_ok(*reply)) {
    const std::string* error = reply_text(*reply, "error");
    return Error(error ? *error : std::string(kLaunchFailed));
  }
  const std::optional<uint32_t> pid = launched_pid(*reply);
  if (!pid) return Error(kNoToolPid);

  const std::string id(module_id);
  TOVIK_TRY(run_blocking(app.blocking, [&] { return wait_tool_healthy(id, *pid, link); }));
  TOVIK_TRY(focus_tool_window(app, *pid));
  emit_download_progress(app, module_id, 1, 1, "launch", 0, 0, "tool", "", 0, 0);
  // An empty text stands for no fallback, and pruning skips it. If release 2.0.0 was installed and
  // 1.9.0 is the fallback, both stay; if 1.9.0 had to be installed instead, only that one does.
  const std::string fallback_version = tool->fallback_release ? tool->fallback_release->version : "";
  // Pruning waits until the new process is healthy and focused, so a launch that fails earlier
  // leaves the older versions on disk.
  TOVIK_TRY(prune_tool_versions(app, module_id, {installed->version, fallback_version}));
  emit_download_complete(slot);
  return std::string("launched");
}

}  // namespace

Result<Json> tool_launch_request(AppState& app, const InstalledTool& installed, std::string_view launch_id,
                                 const fs::path& data_directory, const fs::path& icon_path) {
  // Paths are converted ahead of the rest because JSON text must be UTF-8: one that is not fails
  // here, before a request is built.
  auto executable = path_for_request(installed.executable);
  TOVIK_TRY(executable);
  auto data = path_for_request(data_directory);
  TOVIK_TRY(data);
  auto icon = path_for_request(icon_path);
  TOVIK_TRY(icon);
  protocol::Launch launch;
  launch.launch_id = std::string(launch_id);
  launch.module_id = installed.module_id;
  launch.version = installed.version;
  launch.executable = *executable;
  launch.executable_sha256 = installed.executable_sha256;
  launch.single_instance = installed.single_instance;
  launch.development = false;
  launch.data_directory = *data;
  launch.icon_path = *icon;
  Json request = launch_request(launch);
  request["components"] = Json(installed.components);
  const protocol::DiagnosticPolicy in_force = app.neighbours.tool_diagnostics_policy
                                                  ? app.neighbours.tool_diagnostics_policy()
                                                  : tool_diagnostics_policy(app.diagnostics);
  // Writing the policy and parsing it back turns the struct into a Json value that can be set as a
  // member.
  auto policy = json::parse(json::write(in_force));
  TOVIK_TRY(policy);
  request["diagnostics_policy"] = std::move(*policy);
  return request;
}

Result<std::string> launch_tool(AppState& app, std::string_view module_id, const AgentLinkSettings& link) {
  if (app.storage.migration_in_progress.load()) return Error(std::string(kMigrationRunning));
  TOVIK_TRY(ensure_agent_running(app.server, link));
  // This comes ahead of the queue, so a tool that already runs is brought forward without waiting
  // for a turn.
  auto activated = activate_existing(app, module_id, link);
  TOVIK_TRY(activated);
  if (*activated) return std::move(**activated);

  auto slot = DownloadSlot::join(app, module_id);
  TOVIK_TRY(slot);
  if (!slot->wait_for_turn(app.downloads.launches_stop.get_token())) return Error(kLaunchAbandoned);
  return launch_holding_turn(app, module_id, *slot, link);
}

Result<std::string> install_and_launch(AppState& app, std::string_view module_id) {
  return launch_tool(app, module_id);
}

Result<std::string> restart_unresponsive_tool(AppState& app, std::string_view module_id,
                                              const AgentLinkSettings& link) {
  auto reply = agent_request(stop_request(module_id, false), link);
  TOVIK_TRY(reply);
  if (!reply_ok(*reply)) {
    const std::string* error = reply_text(*reply, "error");
    return Error(error ? *error : std::string(kCannotStopUnresponsive));
  }
  // Reached only after a confirmed stop. The pause comes before the complete launch sequence,
  // which again looks for a running instance first.
  app.clock->sleep_for(std::chrono::milliseconds(500));
  return launch_tool(app, module_id, link);
}

namespace {

// An error passes through to the command's caller; a success becomes a JSON string.
Result<Answer> text_answer(Result<std::string> text) {
  TOVIK_TRY(text);
  return Answer(Json(*text));
}

}  // namespace

// Neither command passes link settings, so both run with the defaults.
void add_tool_commands(CommandTable& table) {
  table.add<ToolCommandArgs>("install_and_launch", Runs::kTask, [](AppState& state, const ToolCommandArgs& args) {
    return text_answer(install_and_launch(state, args.module_id));
  });
  table.add<ToolCommandArgs>("restart_unresponsive_tool", Runs::kTask,
                             [](AppState& state, const ToolCommandArgs& args) {
                               return text_answer(restart_unresponsive_tool(state, args.module_id));
                             });
}

}  // namespace tovik::desktop
