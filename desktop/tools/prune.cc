/*
 * Deletes tool versions, cached packages and shared component versions that are no longer wanted.
 * Pruning a tool goes over its version folders, then the packages folder, and ends in
 * collect_unlocked; the order matters, since a deleted version's dependency file no longer
 * protects its components. collect_unlocked builds the complete set of needed (id, version) pairs
 * before it deletes anything. The two public functions take install_lock and the helpers take
 * none, so collect_unlocked must be called with the lock held.
 */
#include "desktop/tools/prune.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <utility>

#include "base/json/record.h"
#include "base/text.h"
#include "desktop/app/app_state.h"
#include "desktop/storage/tree.h"
#include "desktop/tools/builtin_components.h"
#include "desktop/tools/safe_name.h"
#include "desktop/tools/tool_package.h"
#include "desktop/tools/tool_records.h"
#include "platform/file_ops.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

using Needed = std::set<std::pair<std::string, std::string>>;

// An entry that cannot be examined is no folder.
bool is_folder(const fs::path& path) {
  auto info = platform::entry_info(path);
  return info && info->kind == EntryKind::kFolder;
}

// Exact comparison serves version folders; substring search serves package names, where the
// version is only a part: with keep {"1.2.0"}, "pdf-1.2.0.zip" gives true when `anywhere` is set
// and false when it is not. Empty texts are skipped because find("") succeeds on any name and
// would keep everything.
bool kept(const std::string& name, const std::vector<std::string>& keep, bool anywhere) {
  for (const std::string& version : keep) {
    if (version.empty()) continue;
    if (anywhere ? name.find(version) != std::string::npos : name == version) return true;
  }
  return false;
}

// Adds the pairs one installed version declares. A list element lacking either text is passed over
// without affecting the others.
void add_dependencies(const fs::path& version_folder, Needed& needed) {
  auto text = platform::read_file(version_folder / kDependenciesFileName);
  if (!text) return;
  auto document = json::parse(*text);
  if (!document || !document->is_array()) return;
  for (const Json& dependency : *document) {
    const std::string* id = text_member(dependency, "component_id");
    const std::string* version = text_member(dependency, "version");
    if (id && version) needed.emplace(*id, *version);
  }
}

// Reading follows a linked tool root: that only keeps more components.
Status gather_needed(const fs::path& root, Needed& needed) {
  for (const fs::path& tools : {root / "tools", root / "dev" / "tools"}) {
    if (!platform::followed_entry_info(tools)) continue;
    auto opened = platform::Folder::open_followed(tools);
    // A folder that cannot be opened or listed ends the run before any component is deleted: going
    // on with a partial set would remove components that a tool still needs.
    TOVIK_TRY(opened);
    auto names = opened->list();
    TOVIK_TRY(names);
    for (const std::string& tool : *names) {
      if (!is_folder(tools / tool)) continue;
      auto versions = platform::list_folder(tools / tool);
      TOVIK_TRY(versions);
      for (const std::string& version : *versions) add_dependencies(tools / tool / version, needed);
    }
  }
  return {};
}

Status collect_unlocked(const fs::path& root) {
  Needed needed;
  for (const BuiltinComponentRow& row : kBuiltinComponentRows) {
    needed.emplace(std::string(row.component_id), std::string(row.version));
  }
  TOVIK_TRY(gather_needed(root, needed));

  const fs::path components = root / "components";
  if (!is_folder(components)) return {};
  auto ids = platform::list_folder(components);
  TOVIK_TRY(ids);
  for (const std::string& id_name : *ids) {
    const fs::path id_folder = components / id_name;
    if (!is_folder(id_folder)) continue;
    // The converted text is for comparing and for the package name; the path above keeps the name
    // as listed, so an id that is not valid UTF-8 still leads to its own folder.
    const std::string id = lossy_utf8(id_name);
    auto versions = platform::list_folder(id_folder);
    TOVIK_TRY(versions);
    for (const std::string& version_name : *versions) {
      const fs::path version_folder = id_folder / version_name;
      if (!is_folder(version_folder)) continue;
      const std::string version = lossy_utf8(version_name);
      if (needed.count({id, version})) continue;
      // The folder goes first: if that fails, the cached package stays with it.
      TOVIK_TRY(remove_tree_checked(version_folder));
      (void)platform::remove_file(root / "component-packages" / (id + "-" + version + ".tvcomp"));
    }
  }
  return {};
}

}  // namespace

Status prune_tool_versions(AppState& app, std::string_view module_id, const std::vector<std::string>& keep) {
  std::lock_guard lock(app.tools.install_lock);
  const fs::path root = app.storage.location.current();
  // An id that is no single folder name has no folder of ours.
  const fs::path tool_folder = root / "tools" / fs::path(std::string(module_id));
  // The name check stands first so that a path built from ".." or a name with separators is never
  // looked up or pruned.
  if (is_single_folder_name(module_id) && is_folder(tool_folder)) {
    auto names = platform::list_folder(tool_folder);
    TOVIK_TRY(names);
    for (const std::string& name : *names) {
      const fs::path entry = tool_folder / name;
      if (!is_folder(entry) || kept(lossy_utf8(name), keep, false)) continue;
      TOVIK_TRY(remove_tree_checked(entry));
    }
  }
  const fs::path packages = root / "packages";
  if (is_folder(packages)) {
    auto names = platform::list_folder(packages);
    TOVIK_TRY(names);
    const std::string prefix = std::string(module_id) + "-";
    for (const std::string& name : *names) {
      const std::string text = lossy_utf8(name);
      if (!text.starts_with(prefix) || kept(text, keep, true)) continue;
      TOVIK_TRY(platform::remove_file(packages / name));
    }
  }
  return collect_unlocked(root);
}

Status collect_unused_components(AppState& app) {
  std::lock_guard lock(app.tools.install_lock);
  return collect_unlocked(app.storage.location.current());
}

}  // namespace tovik::desktop
