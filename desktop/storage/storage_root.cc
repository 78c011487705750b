/*
 * Decides which folder may hold the storage data and keeps the record of that choice. Most checks
 * reduce paths to normalised text keys and compare their bytes; identity_relative compares file
 * objects instead. validate_storage_root is the common gate: preparing, loading and saving a root
 * all pass through it and go on with the normalised path it returns, not with their input. The
 * marker file is what lets a folder with content be accepted again later.
 */
#include "desktop/storage/storage_root.h"

#include <system_error>
#include <vector>

#include "base/json/writer.h"
#include "base/text.h"
#include "desktop/storage/storage_hooks.h"
#include "platform/file_tree.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

// Rebuilds the path from the components that survive: "/a/./b/../c/" keeps a, drops b again at
// "..", keeps c and gives "/a/c".
fs::path normalize_path(const fs::path& path) {
  std::vector<fs::path> kept;
  for (const fs::path& part : path.relative_path()) {
    // A trailing separator shows up in the iteration as an empty last component.
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // With nothing left to remove, ".." is dropped, so "/../a" becomes "/a".
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path out = path.root_name();
  // The root directory is not part of relative_path(), so without this an absolute path would come
  // out relative.
  if (path.has_root_directory()) out += "/";
  for (const fs::path& part : kept) out /= part;
  return out;
}

std::string path_compare_key(const fs::path& path) {
  std::string key = path_text(normalize_path(path));
  while (!key.empty() && key.back() == '/') key.pop_back();
  // The disk root becomes the empty key, which key_inside then finds to contain every absolute
  // path.
  return key;
}

bool same_path(const fs::path& a, const fs::path& b) { return path_compare_key(a) == path_compare_key(b); }

namespace {

// The separator test keeps siblings apart: "/data/app2" begins with "/data/app", but its byte 9 is
// "2", not "/".
bool key_inside(const std::string& inner, const std::string& outer) {
  return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
}

// A system folder entry "X*" covers every folder whose name begins with X's
// last component, beside X.
bool under_system_folder(const std::string& candidate_key, const std::string& entry) {
  if (!entry.empty() && entry.back() == '*') {
    // A plain prefix test, so "/opt/sys*" covers "/opt/sys", "/opt/system" and also
    // "/opt/system/x".
    return candidate_key.starts_with(path_compare_key(entry.substr(0, entry.size() - 1)));
  }
  const std::string key = path_compare_key(entry);
  return candidate_key == key || key_inside(candidate_key, key);
}

}  // namespace

bool path_contains(const fs::path& outer, const fs::path& inner) {
  return key_inside(path_compare_key(inner), path_compare_key(outer));
}

std::optional<fs::path> identity_relative(const fs::path& path, const fs::path& folder) {
  auto wanted = platform::file_identity(folder);
  if (!wanted) return std::nullopt;
  // Normalised first, so each step up takes off exactly one real component.
  fs::path at = normalize_path(path);
  std::vector<fs::path> below;  // the components left behind, innermost first
  for (;;) {
    // A component without an identity, such as one not created yet, is no match and the climb goes
    // on, so the path itself need not exist.
    auto identity = platform::file_identity(at);
    if (identity && *identity == *wanted) {
      fs::path rest;
      // For "/m/x/y" with "/m" as the match, `below` holds y, x; reading it backwards gives "x/y".
      for (auto it = below.rbegin(); it != below.rend(); ++it) rest /= *it;
      return rest;
    }
    // The root has been compared by now, and its parent is itself, so the loop would not end
    // without this.
    if (!at.has_relative_path()) return std::nullopt;
    below.push_back(at.filename());
    at = at.parent_path();
  }
}

Result<fs::path> validate_storage_root(const fs::path& candidate, const fs::path& config_dir,
                                       const StorageHooks& hooks) {
  if (!candidate.is_absolute()) return Error("存储位置必须使用完整路径");
  fs::path root = normalize_path(candidate);
  // Tested after normalising, so "/a/.." is refused as well.
  if (root.relative_path().empty()) return Error("不能把磁盘根目录直接作为Pellacor存储位置");
  if (same_path(root, config_dir)) return Error("Pellacor大文件目录不能与账号配置目录相同");
  // Only this direction is refused: a root inside the configuration folder passes, as the default
  // "storage" folder there must.
  if (path_contains(root, config_dir)) return Error("Pellacor大文件目录不能包含账号配置目录");
  const auto& override_folders = hooks.system_folders;
  const std::vector<std::string> folders = override_folders ? *override_folders : platform::system_folders();
  const std::string key = path_compare_key(root);
  for (const std::string& folder : folders) {
    if (under_system_folder(key, folder)) return Error("不能把系统目录作为Pellacor存储位置");
  }
  return root;
}

// Only builds the path; nothing is checked or created until prepare_storage_root gets it.
fs::path default_storage_root(const fs::path& config_dir, const std::optional<fs::path>& install_dir) {
  if (install_dir) return *install_dir / "工具数据";
  return config_dir / "storage";
}

bool has_managed_dirs(const fs::path& folder) {
  for (std::string_view name : kManagedFolders) {
    // The kind is not looked at, so a plain file with one of these names counts too.
    if (platform::followed_entry_info(folder / name)) return true;
  }
  return false;
}

// A missing, unreadable, malformed or foreign marker all give false; the caller gets no reason.
bool has_storage_marker(const fs::path& root) {
  auto text = storage::read_text_file(root / kMarkerName);
  if (!text) return false;
  auto marker = json::decode<StorageMarker>(*text);
  return marker && marker->schema_version == 1 && marker->product == kProduct;
}

std::optional<std::vector<std::string>> marker_leftovers(const fs::path& root, const std::vector<std::string>& names,
                                                         bool marker_allowed) {
  std::vector<std::string> leftovers;
  for (const std::string& name : names) {
    if (marker_allowed && name == kMarkerName) continue;
    // One entry that cannot be examined, is not a plain file or has another name voids the whole
    // answer. An empty list, by contrast, means nothing foreign was found.
    auto info = platform::entry_info(root / name);
    if (!info || info->kind != platform::EntryKind::kFile || !storage::is_atomic_temp_name(name, kMarkerName)) {
      return std::nullopt;
    }
    leftovers.push_back(name);
  }
  return leftovers;
}

Result<fs::path> prepare_storage_root(const fs::path& root, const fs::path& config_dir, const StorageHooks& hooks) {
  auto valid = validate_storage_root(root, config_dir, hooks);
  TOVIK_TRY(valid);
  const fs::path& path = *valid;
  std::error_code ec;
  fs::create_directories(path, ec);
  if (ec) return system_error(ec).context("无法创建存储目录：" + path_text(path));
  // Checked after the creation, since create_directories also accepts an existing link to a
  // folder.
  auto info = platform::entry_info(path);
  TOVIK_TRY(info);
  if (info->kind == platform::EntryKind::kLink) return Error("不能把目录连接或符号链接作为Pellacor存储位置");
  auto names = platform::list_folder(path);
  TOVIK_TRY(names);
  // A valid marker ends the work here, whatever else the folder holds.
  if (has_storage_marker(path)) return path;
  auto leftovers = marker_leftovers(path, *names, false);
  if (!leftovers) return Error("所选目录已有其他文件，请选择空目录或已有的Pellacor数据目录");
  TOVIK_TRY(storage::write_file_atomic(path / kMarkerName, json::write_pretty(StorageMarker{})));
  // `names` was read before the marker was written, so the new marker is not among these. A failed
  // removal is ignored: with the marker in place the next call returns before it looks at
  // leftovers.
  for (const std::string& name : *leftovers) (void)storage::remove_file_if_exists(path / name);
  return path;
}

Result<std::optional<fs::path>> load_storage_config(const fs::path& config_dir, const StorageHooks& hooks) {
  auto text = storage::read_record_text(config_dir / kStorageConfigName);
  TOVIK_TRY(text);
  // No record is a success with an empty value; a damaged or refused record is an error.
  if (!*text) return std::optional<fs::path>();
  auto config = json::decode<StorageConfig>(**text);
  if (!config) return std::move(config).error().context("Pellacor存储位置记录无效");
  if (config->schema_version != 1) return Error("Pellacor存储位置记录版本不受支持");
  // Rules may refuse a root that was accepted when it was saved, for instance when the
  // configuration folder has moved.
  auto root = validate_storage_root(config->root, config_dir, hooks);
  TOVIK_TRY(root);
  return std::optional<fs::path>(std::move(*root));
}

Status save_storage_config(const fs::path& config_dir, const fs::path& root, const StorageHooks& hooks) {
  auto valid = validate_storage_root(root, config_dir, hooks);
  TOVIK_TRY(valid);
  // The normalised root is converted before anything is written, so a path that cannot be
  // expressed in JSON leaves the existing record alone.
  auto text = json::path_to_json_text(valid->native());
  TOVIK_TRY(text);
  return storage::write_file_atomic(config_dir / kStorageConfigName,
                                    json::write_pretty(StorageConfig{1, std::move(*text)}));
}

}  // namespace tovik::desktop
