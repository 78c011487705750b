/*
 * Turns the approvals map into a JSON file under the current storage root and back. Both
 * directions ask for the path anew, so they follow a root that changes between calls.
 */
#include "desktop/tools/approvals.h"

#include "base/json/record.h"
#include "base/json/writer.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

std::filesystem::path approvals_path(const StorageLocation& location) {
  return location.current() / "dev" / "approvals.json";
}

std::string approval_key(std::string_view module_id, std::string_view version) {
  std::string key(module_id);
  key += '@';
  key += version;
  return key;
}

Approvals load_approvals(const StorageLocation& location) {
  auto text = storage::read_utf8_file(approvals_path(location));
  if (!text) return {};
  auto value = json::parse(*text);
  if (!value || !value->is_object()) return {};
  Approvals approvals;
  for (const auto& [key, digest] : value->items()) {
    // One value that is not a string also discards the entries already read: callers get the whole
    // map or an empty one.
    if (!digest.is_string()) return {};
    approvals[key] = digest.get<std::string>();
  }
  return approvals;
}

Status save_approvals(const StorageLocation& location, const Approvals& approvals) {
  json::Json object = json::Json::object();
  for (const auto& [key, digest] : approvals) object[key] = digest;
  return storage::write_file_atomic(approvals_path(location), json::pretty(object));
}

}  // namespace tovik::desktop
