#include "desktop/storage/uninstall.h"

#include <limits>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>

#include "base/text.h"
#include "desktop/storage/account_dir.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/storage_root.h"
#include "desktop/storage/usage.h"
#include "platform/file_ops.h"
#include "platform/paths.h"
#include "platform/process.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using platform::EntryKind;
using platform::Folder;

namespace {

constexpr std::string_view kConfigLabel = "Pellacor账号配置目录";
constexpr std::string_view kWebDataLabel = "Pellacor网页数据目录";
constexpr char kNoAccountFolder[] = "无法确定当前账号的数据目录";
constexpr char kNoInstallFolder[] = "无法确定Pellacor安装目录";
constexpr char kOverlapsInstall[] = "Pellacor安装目录与数据目录重叠，已停止卸载";
constexpr char kRootInInstall[] = "存储位置位于Pellacor安装目录内，已停止卸载";
constexpr char kRootIsLink[] = "Pellacor数据目录是目录连接或符号链接，已停止卸载";
constexpr char kRootUnmarked[] = "Pellacor数据目录缺少有效的产品标记，已停止卸载";
constexpr std::string_view kCannotCheck = "无法检查卸载目录：";
constexpr std::string_view kCannotRead = "无法读取Pellacor数据：";
constexpr std::string_view kCannotList = "无法读取Pellacor数据目录：";
constexpr std::string_view kCannotDelete = "无法删除Pellacor数据：";
constexpr std::string_view kDefaultRootName = "工具数据";

constexpr int kDeleteAttempts = 5;
constexpr std::chrono::milliseconds kRetryPause{120};

// Standard mode, relative to the storage root, in this order; then `dev`
// itself when nothing else is left in it.
constexpr std::string_view kStandardRemovals[] = {
    "components", "component-packages", "tools", "packages", "desktop-update-cache", "dev/tools", "dev/approvals.json"};

bool not_found(const Error& error) { return error.has_code(std::errc::no_such_file_or_directory); }

std::string with_path(std::string_view message, const fs::path& path) { return std::string(message) + path_text(path); }

// A folder entry still to be deleted; `expanded` is set once everything
// below it has been put on the stack, so it is deleted after them.
struct Pending {
  std::shared_ptr<const Folder> parent;
  std::string name;
  fs::path path;
  std::shared_ptr<const Folder> expanded;
};

Status remove_entry(std::shared_ptr<const Folder> parent, std::string name, fs::path path, const RemovalHooks& hooks) {
  std::vector<Pending> stack;
  stack.push_back({std::move(parent), std::move(name), std::move(path), nullptr});
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (item.expanded) {
      item.expanded.reset();
      TOVIK_TRY(remove_path_with_retry(*item.parent, item.name, item.path, true, hooks));
      continue;
    }
    auto info = item.parent->child_info(item.name);
    if (!info) {
      if (not_found(info.error())) continue;
      return std::move(info).error().context(with_path(kCannotRead, item.path));
    }
    // A link is deleted as the link it is; its target is never touched.
    if (info->kind != EntryKind::kFolder) {
      TOVIK_TRY(remove_path_with_retry(*item.parent, item.name, item.path, false, hooks));
      continue;
    }
    // Opened without following: a folder swapped for a link since it was
    // examined fails here instead of being entered.
    auto opened = item.parent->open_child(item.name);
    if (!opened) return std::move(opened).error().context(with_path(kCannotList, item.path));
    auto folder = std::make_shared<const Folder>(std::move(*opened));
    // The POSIX form of clearing the read-only attribute: a folder without
    // write permission keeps its entries. Failures show in the deletions.
    (void)folder->allow_removing_entries();
    auto names = folder->list();
    if (!names) return std::move(names).error().context(with_path(kCannotList, item.path));
    const fs::path folder_path = item.path;
    item.expanded = folder;
    stack.push_back(std::move(item));
    for (std::string& child : *names) stack.push_back({folder, child, folder_path / child, nullptr});
  }
  return {};
}

// Removes root/relative, where the folders on the way are entered only when
// they are real folders: a link on the way leads out of the root, so there
// is nothing of ours to delete behind it.
Status remove_below(const std::shared_ptr<const Folder>& root, const fs::path& root_path, std::string_view relative,
                    const RemovalHooks& hooks) {
  const fs::path path = root_path / relative;
  std::shared_ptr<const Folder> parent = root;
  std::vector<std::string> parts;
  for (const fs::path& part : fs::path(relative)) parts.push_back(part.string());
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    auto child = parent->open_child(parts[i]);
    if (!child) {
      const Error& e = child.error();
      if (not_found(e) || e.has_code(std::errc::not_a_directory) ||
          e.has_code(std::errc::too_many_symbolic_link_levels)) {
        return {};
      }
      return std::move(child).error().context(with_path(kCannotRead, path));
    }
    parent = std::make_shared<const Folder>(std::move(*child));
  }
  return remove_entry(parent, parts.back(), path, hooks);
}

// The root the settings, else storage.json, name; else the `storage` folder
// of the account configuration folder. With `settings_errors_fail` an
// unreadable setting fails, otherwise it counts as absent.
Result<fs::path> find_storage_root(const fs::path& config_dir, bool settings_errors_fail) {
  auto setting = read_setting("StorageRoot");
  if (!setting) {
    if (settings_errors_fail) return std::move(setting).error();
  } else if (*setting) {
    return fs::path(**setting);
  }
  auto recorded = load_storage_config(config_dir);
  if (recorded && *recorded) return std::move(**recorded);
  return config_dir / "storage";
}

Result<fs::path> find_install_dir() {
  auto setting = read_setting("");
  TOVIK_TRY(setting);
  if (*setting) return fs::path(**setting);
  auto executable = platform::process_image_path(platform::current_process_id());
  if (executable && fs::path(*executable).has_parent_path()) return fs::path(*executable).parent_path();
  return Error(kNoInstallFolder);
}

bool overlaps(const fs::path& a, const fs::path& b) { return is_same_or_inside(a, b) || is_same_or_inside(b, a); }

// The storage root as the clean-up may delete it: the default root beside
// the installation as found, any other root validated and outside the
// installation, a root that exists a real folder with the product's marker.
Result<fs::path> checked_storage_root(const fs::path& found, const fs::path& config_dir, const fs::path& install_dir) {
  fs::path root = found;
  if (cleanup_path_key(found) != cleanup_path_key(install_dir / kDefaultRootName)) {
    auto valid = validate_storage_root(found, config_dir);
    TOVIK_TRY(valid);
    // The checked form is the one deleted: a ".." after a link in the found
    // text could lead somewhere else than the lexical form checked here.
    root = std::move(*valid);
    if (overlaps(install_dir, root)) return Error(kRootInInstall);
  }
  if (!platform::followed_entry_info(root)) return root;
  auto own = platform::entry_info(root);
  if (!own) {
    if (!not_found(own.error())) return std::move(own).error().context(with_path(kCannotCheck, root));
  } else if (own->kind == EntryKind::kLink) {
    return Error(kRootIsLink);
  }
  if (!has_storage_marker(root)) return Error(kRootUnmarked);
  return root;
}

Status clean_standard(const fs::path& root, const RemovalHooks& hooks) {
  if (!platform::followed_entry_info(root)) return {};
  auto opened = Folder::open(root);
  if (!opened) {
    if (not_found(opened.error())) return {};
    return std::move(opened).error().context(with_path(kCannotList, root));
  }
  auto folder = std::make_shared<const Folder>(std::move(*opened));
  for (std::string_view relative : kStandardRemovals) TOVIK_TRY(remove_below(folder, root, relative, hooks));
  auto dev = folder->open_child("dev");
  if (!dev || !is_dir_empty(*dev)) return {};
  return remove_path_with_retry(*folder, "dev", root / "dev", true, hooks);
}

// The bytes below `start` as the estimate counts them: a start that is a
// link is followed, links below it add nothing, unreadable entries are
// skipped; sums saturate.
uint64_t estimated_tree_bytes(const fs::path& start) {
  auto info = platform::followed_entry_info(start);
  if (!info) return 0;
  if (info->kind != EntryKind::kFolder) return info->size;
  auto opened = Folder::open_followed(start);
  if (!opened) return 0;
  // Folders still to list, each opened from its parent only when its turn
  // comes, so no more folders are open at once than the tree is deep.
  struct Next {
    std::shared_ptr<const Folder> parent;
    std::string name;
  };
  uint64_t total = 0;
  auto walk = [&](const std::shared_ptr<const Folder>& folder, std::vector<Next>& stack) {
    auto names = folder->list();
    if (!names) return;
    for (std::string& name : *names) {
      auto entry = folder->child_info(name);
      if (!entry || entry->kind == EntryKind::kLink) continue;
      if (entry->kind == EntryKind::kFolder) {
        stack.push_back({folder, std::move(name)});
      } else {
        total = saturating_sum(total, entry->size);
      }
    }
  };
  std::vector<Next> stack;
  walk(std::make_shared<const Folder>(std::move(*opened)), stack);
  while (!stack.empty()) {
    Next next = std::move(stack.back());
    stack.pop_back();
    auto child = next.parent->open_child(next.name);
    next.parent.reset();
    if (child) walk(std::make_shared<const Folder>(std::move(*child)), stack);
  }
  return total;
}

}  // namespace

std::string cleanup_path_key(const fs::path& path) {
  std::string key = path_text(path);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

bool is_same_or_inside(const fs::path& outer, const fs::path& inner) {
  const std::string o = cleanup_path_key(outer);
  const std::string i = cleanup_path_key(inner);
  return i == o || (i.size() > o.size() && i.compare(0, o.size(), o) == 0 && i[o.size()] == '/');
}

std::vector<fs::path> collect_cleanup_dirs(const std::vector<fs::path>& candidates) {
  std::vector<fs::path> result;
  for (const fs::path& candidate : candidates) {
    bool covered = false;
    for (const fs::path& kept : result) covered = covered || is_same_or_inside(kept, candidate);
    if (covered) continue;
    std::erase_if(result, [&](const fs::path& kept) { return is_same_or_inside(candidate, kept); });
    result.push_back(candidate);
  }
  return result;
}

Status check_cleanup_dir(const fs::path& folder, std::string_view label) {
  if (!folder.is_absolute() || !folder.has_relative_path()) {
    return Error(std::string(label) + "不是安全的完整路径，已停止卸载");
  }
  auto info = platform::entry_info(folder);
  if (!info) {
    if (not_found(info.error())) return {};
    return std::move(info).error().context(with_path(kCannotCheck, folder));
  }
  if (info->kind == EntryKind::kLink) return Error(std::string(label) + "是目录连接或符号链接，已停止卸载");
  return {};
}

Status remove_path_with_retry(const Folder& parent, std::string_view name, const fs::path& path, bool is_folder,
                              const RemovalHooks& hooks) {
  std::optional<Error> last;
  for (int attempt = 1; attempt <= kDeleteAttempts; ++attempt) {
    Status done = hooks.fail_attempt ? hooks.fail_attempt(path, is_folder) : Status{};
    if (done) done = parent.remove_child(name, is_folder);
    if (done || not_found(done.error())) return {};
    last = std::move(done).error();
    if (attempt == kDeleteAttempts) break;
    if (hooks.sleep) {
      hooks.sleep(kRetryPause);
    } else {
      std::this_thread::sleep_for(kRetryPause);
    }
  }
  return std::move(*last).context(with_path(kCannotDelete, path));
}

bool is_dir_empty(const Folder& folder) {
  auto names = folder.list();
  return names && names->empty();
}

Status remove_tree(const fs::path& path, const RemovalHooks& hooks) {
  fs::path top = path;
  while (!top.has_filename() && top.has_relative_path()) top = top.parent_path();
  const std::string name = top.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return Error("not a single entry").context(with_path(kCannotRead, path));
  }
  auto parent = Folder::open_followed(top.has_parent_path() ? top.parent_path() : fs::path("."));
  if (!parent) {
    if (not_found(parent.error())) return {};
    return std::move(parent).error().context(with_path(kCannotRead, path));
  }
  return remove_entry(std::make_shared<const Folder>(std::move(*parent)), name, path, hooks);
}

Status uninstall_cleanup(bool complete, const RemovalHooks& hooks) {
  auto base = platform::local_app_data_dir();
  if (!base) return Error(kNoAccountFolder);
  const fs::path config_dir = *base / "TovikPellacor";
  const fs::path web_dir = *base / kWebDataFolderName;
  auto found_root = find_storage_root(config_dir, true);
  TOVIK_TRY(found_root);
  auto install_dir = find_install_dir();
  TOVIK_TRY(install_dir);

  TOVIK_TRY(check_cleanup_dir(config_dir, kConfigLabel));
  TOVIK_TRY(check_cleanup_dir(web_dir, kWebDataLabel));
  if (overlaps(*install_dir, config_dir) || overlaps(*install_dir, web_dir)) return Error(kOverlapsInstall);
  auto root = checked_storage_root(*found_root, config_dir, *install_dir);
  TOVIK_TRY(root);

  if (!complete) return clean_standard(*root, hooks);
  for (const fs::path& folder : collect_cleanup_dirs({*root, config_dir, web_dir}))
    TOVIK_TRY(remove_tree(folder, hooks));
  return {};
}

uint64_t megabytes_rounded_up(uint64_t bytes) {
  constexpr uint64_t kMebibyte = 1048576;
  if (bytes > std::numeric_limits<uint64_t>::max() - (kMebibyte - 1)) return 17592186044415u;
  return (bytes + kMebibyte - 1) / kMebibyte;
}

uint64_t estimate_uninstall_megabytes() {
  // Without a per-user folder there is no configuration, no settings file
  // and so nothing of ours to count.
  auto config_dir = account_config_dir();
  if (!config_dir) return 0;
  const fs::path web_dir =
      config_dir->parent_path().empty() ? *config_dir / "webview" : config_dir->parent_path() / kWebDataFolderName;
  auto root = find_storage_root(*config_dir, false);
  uint64_t total = 0;
  for (const fs::path& folder : collect_cleanup_dirs({*config_dir, web_dir, *root})) {
    total = saturating_sum(total, estimated_tree_bytes(folder));
  }
  return megabytes_rounded_up(total);
}

}  // namespace tovik::desktop
