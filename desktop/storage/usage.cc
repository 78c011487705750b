/*
 * Adds up file lengths under the storage root by walking folder handles depth first. storage_usage
 * passes each managed folder to directory_size, which settles missing paths, links and plain files
 * itself and hands a real folder to folder_size, which calls itself for subfolders. Sums stop at
 * the largest value instead of wrapping to a small one. An error at any depth abandons the whole
 * count, so no partial figure is returned.
 */
#include "desktop/storage/usage.h"

#include <array>

#include "desktop/storage/storage_root.h"
#include "platform/file_tree.h"

namespace tovik::desktop {

namespace fs = std::filesystem;
using platform::EntryKind;

namespace {

Result<uint64_t> folder_size(const platform::Folder& folder) {
  auto names = folder.list();
  TOVIK_TRY(names);
  uint64_t total = 0;
  for (const std::string& name : *names) {
    auto info = folder.child_info(name);
    // An entry that went away, or whose metadata may not be read, counts 0,
    // as a path whose metadata cannot be read does.
    if (!info) continue;
    if (info->kind == EntryKind::kFile) {
      total = saturating_sum(total, info->size);
    } else if (info->kind == EntryKind::kFolder) {
      // An entry already gone at child_info counted 0, but a failed open here ends the whole
      // count.
      auto child = folder.open_child(name);
      TOVIK_TRY(child);
      auto size = folder_size(*child);
      TOVIK_TRY(size);
      total = saturating_sum(total, *size);
    }
  }
  return total;
}

}  // namespace

Result<uint64_t> directory_size(const fs::path& path) {
  // This lookup follows links, so a broken one gives 0 here; the next examines the entry itself,
  // so a working link gives 0 by its kind.
  if (!platform::followed_entry_info(path)) return uint64_t{0};
  auto info = platform::entry_info(path);
  TOVIK_TRY(info);
  if (info->kind == EntryKind::kFile) return info->size;
  if (info->kind != EntryKind::kFolder) return uint64_t{0};
  auto folder = platform::Folder::open(path);
  TOVIK_TRY(folder);
  return folder_size(*folder);
}

Result<StorageUsage> storage_usage(const fs::path& root) {
  std::array<uint64_t, kManagedFolders.size()> sizes{};
  for (size_t i = 0; i < sizes.size(); ++i) {
    auto size = directory_size(root / kManagedFolders[i]);
    TOVIK_TRY(size);
    sizes[i] = *size;
  }
  // components, component-packages, tools, packages, data, dev,
  // desktop-update-cache
  StorageUsage usage;
  // The indexes rely on the order of kManagedFolders: reordering that array would put bytes into
  // the wrong group without a compile error.
  usage.components_bytes = saturating_sum(sizes[0], sizes[1]);
  usage.tools_bytes = saturating_sum(sizes[2], sizes[3]);
  usage.data_bytes = sizes[4];
  usage.development_bytes = sizes[5];
  usage.update_cache_bytes = sizes[6];
  usage.total_bytes = saturating_sum(
      saturating_sum(saturating_sum(saturating_sum(usage.components_bytes, usage.tools_bytes), usage.data_bytes),
                     usage.development_bytes),
      usage.update_cache_bytes);
  return usage;
}

}  // namespace tovik::desktop
