/*
 * Asks the agent for its running status and reads the answer three ways: one module's process id,
 * the health of a process just launched, and a status for each catalogue tool. The readers share
 * one reply shape, an `items` list of objects with a module_id, and the small predicates treat a
 * missing or wrongly typed member as no match rather than as an error. Only wait_tool_healthy
 * reports failure to its caller; the others answer with nothing or leave the catalogue untouched.
 */
#include "desktop/tools/running_status.h"

#include <map>

#include "desktop/tools/agent_process.h"

namespace tovik::desktop {

namespace {

using json::Json;

// The reply's `items` when it is a list.
const Json* items_of(const Json& reply) {
  if (!reply.is_object()) return nullptr;
  auto items = reply.find("items");
  return items != reply.end() && items->is_array() ? &*items : nullptr;
}

bool names_module(const Json& item, std::string_view module_id) {
  if (!item.is_object()) return false;
  auto id = item.find("module_id");
  return id != item.end() && id->is_string() && id->get_ref<const std::string&>() == module_id;
}

// Compares in 64 bits so nothing is narrowed: -1 in the reply does not equal pid 4294967295, nor
// does 4294967303 equal 7.
bool has_pid(const Json& item, uint32_t pid) {
  auto found = item.find("pid");
  if (found == item.end() || !found->is_number_integer()) return false;
  if (found->is_number_unsigned()) return found->get<uint64_t>() == pid;
  return found->get<int64_t>() == int64_t{pid};
}

bool is_healthy(const Json& item) {
  auto healthy = item.find("healthy");
  return healthy != item.end() && healthy->is_boolean() && healthy->get<bool>();
}

}  // namespace

std::optional<uint32_t> find_running_pid(std::string_view module_id, const AgentLinkSettings& settings) {
  auto reply = agent_request(running_status_request(), settings);
  if (!reply) return std::nullopt;
  const Json* items = items_of(*reply);
  if (!items) return std::nullopt;
  for (const Json& item : *items) {
    if (names_module(item, module_id)) return read_pid(item);
  }
  return std::nullopt;
}

Status wait_tool_healthy(std::string_view module_id, uint32_t pid, const AgentLinkSettings& settings) {
  // The count is tested after the request and the pause, so at least one request is made; with
  // health_polls 3 there are three requests and three pauses before the timeout.
  for (int poll = 1;; ++poll) {
    if (auto reply = agent_request(running_status_request(), settings)) {
      const Json* items = items_of(*reply);
      if (!items) return Error(std::string(kToolExitedDuringStart));
      const Json* mine = nullptr;
      for (const Json& item : *items) {
        // The pid must match too: an item of the same module under another process does not count
        // as the tool just launched.
        if (names_module(item, module_id) && has_pid(item, pid)) {
          mine = &item;
          break;
        }
      }
      if (!mine) return Error(std::string(kToolExitedDuringStart));
      if (is_healthy(*mine)) return {};
    }
    settings.sleep(settings.health_pause);
    if (poll >= settings.health_polls) return Error(std::string(kToolStartTimedOut));
  }
}

void merge_runtime_status(const std::string& server, Json& catalog, const AgentLinkSettings& settings) {
  if (!ensure_agent_running(server, settings)) return;
  auto reply = agent_request(running_status_request(), settings);
  if (!reply) return;
  std::map<std::string, Json> running;
  if (const Json* items = items_of(*reply)) {
    for (const Json& item : *items) {
      // Of two items of one module the later wins.
      if (auto keyed = key_catalog_item(item)) running[std::move(keyed->first)] = std::move(keyed->second);
    }
  }
  if (!catalog.is_object()) return;
  auto tools = catalog.find("tools");
  if (tools == catalog.end() || !tools->is_array()) return;
  for (Json& tool : *tools) {
    if (!tool.is_object()) continue;
    auto id = tool.find("module_id");
    const std::string key = id != tool.end() && id->is_string() ? id->get<std::string>() : std::string();
    auto item = running.find(key);
    // Copied rather than moved, because two catalogue tools with the same id both look up this
    // entry.
    Json status = item != running.end() ? item->second : Json{{"running", false}};
    // Without a numeric pid the agent's own `running` value, if it sent one, stays as it is.
    if (status.is_object() && status.contains("pid") && status["pid"].is_number()) status["running"] = true;
    tool["runtime_status"] = std::move(status);
  }
}

std::optional<std::pair<std::string, Json>> key_catalog_item(const Json& item) {
  if (!item.is_object()) return std::nullopt;
  auto id = item.find("module_id");
  if (id == item.end() || !id->is_string()) return std::nullopt;
  return std::make_pair(id->get<std::string>(), item);
}

}  // namespace tovik::desktop
