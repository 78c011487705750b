#include "desktop/storage/migration.h"

#include <system_error>
#include <vector>

#include "base/json/writer.h"
#include "desktop/storage/storage_hooks.h"
#include "desktop/storage/storage_root.h"
#include "desktop/storage/tree.h"
#include "platform/file_tree.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

constexpr char kInsideManaged[] = "新的存储位置不能放在原存储目录的受管子目录中";

bool metadata_readable(const fs::path& path) { return static_cast<bool>(platform::followed_entry_info(path)); }

// Both paths reach one file object: a folder seen through a link or a bind
// mount is never a copy of itself.
bool same_object(const fs::path& a, const fs::path& b) {
  auto first = platform::file_identity(a);
  auto second = platform::file_identity(b);
  return first && second && *first == *second;
}

fs::path removing_folder(const fs::path& old_root, std::string_view name) {
  std::string folder = ".";
  folder += name;
  folder += ".migration-removing";
  return old_root / folder;
}

// The new root may not be, or lie in, a folder of the old root that the
// move empties: a managed folder or the name its source takes while it is
// deleted. Judged by the text, and by the file objects, so that another
// path to the same folder (through a link or a bind mount) is refused too.
Status check_new_root_outside_moved(const fs::path& old_root, const fs::path& new_root) {
  std::vector<fs::path> forms = {new_root};
  if (auto inside = identity_relative(new_root, old_root)) forms.push_back(old_root / *inside);
  for (std::string_view name : kManagedFolders) {
    for (const fs::path& emptied : {old_root / name, removing_folder(old_root, name)}) {
      for (const fs::path& form : forms) {
        if (same_path(form, emptied) || path_contains(emptied, form)) return Error(kInsideManaged);
      }
      if (identity_relative(new_root, emptied)) return Error(kInsideManaged);
    }
  }
  return {};
}

Status write_journal(const fs::path& file, const fs::path& source, const fs::path& target, bool folders_moved) {
  auto source_text = json::path_to_json_text(source.native());
  TOVIK_TRY(source_text);
  auto target_text = json::path_to_json_text(target.native());
  TOVIK_TRY(target_text);
  return storage::write_file_atomic(file,
                                    json::write_pretty(MigrationJournal{1, *source_text, *target_text, folders_moved}));
}

// Deletes a source folder whose copy is in place: the copy is flushed to
// disk first, and the source renamed aside so that a deletion cut short is
// known for one on the next run.
Status remove_moved_source(const fs::path& source, const fs::path& removing, const fs::path& destination,
                           const StorageHooks& hooks) {
  TOVIK_TRY(platform::flush_file_system(destination));
  TOVIK_TRY(platform::rename_entry(source, removing));
  return remove_tree_checked(removing, hooks);
}

// What is left of a source whose deletion was cut short: deleted only when
// every file still there is in the destination with the same content.
Status finish_removal(const fs::path& removing, const fs::path& destination, const StorageHooks& hooks) {
  if (same_object(removing, destination)) return Error(kCopyMismatch);
  auto left = tree_manifest(removing);
  TOVIK_TRY(left);
  auto moved = tree_manifest(destination);
  TOVIK_TRY(moved);
  for (const auto& [relative, digest] : *left) {
    auto it = moved->find(relative);
    if (it == moved->end() || it->second != digest) return Error(kCopyMismatch);
  }
  TOVIK_TRY(platform::flush_file_system(destination));
  return remove_tree_checked(removing, hooks);
}

Status move_managed_folder(const fs::path& old_root, const fs::path& new_root, const std::string& name,
                           const StorageHooks& hooks) {
  const fs::path source = old_root / name;
  const fs::path destination = new_root / name;
  const fs::path removing = removing_folder(old_root, name);

  if (metadata_readable(removing)) TOVIK_TRY(finish_removal(removing, destination, hooks));
  if (!metadata_readable(source)) return {};
  TOVIK_TRY(ensure_no_links(source));

  if (metadata_readable(destination)) {
    // Left by an earlier run: never overwritten or merged, only compared.
    // The source itself under another path is no copy of it.
    if (same_object(source, destination)) return Error(kCopyMismatch);
    TOVIK_TRY(verify_tree_copy(source, destination));
    return remove_moved_source(source, removing, destination, hooks);
  }
  if (platform::rename_entry(source, destination)) {
    hooks.step(MigrationStep::kFolderRenamed, name);
    return {};
  }
  // Typically another file system: copy, compare, then delete.
  const fs::path partial = new_root / ("." + name + ".migration-partial");
  if (same_object(partial, source)) return Error(kPartialIsLink);
  TOVIK_TRY(remove_tree_checked(partial, hooks));
  TreeManifest source_files;
  TOVIK_TRY(copy_tree(source, partial, &source_files, hooks));
  auto copied = tree_manifest(partial);
  TOVIK_TRY(copied);
  TOVIK_TRY(verify_manifests(source_files, *copied));
  TOVIK_TRY(platform::rename_entry(partial, destination));
  hooks.step(MigrationStep::kPartialRenamed, name);
  // The source is read once more, so a change made to it while it was being
  // copied is caught before anything is deleted. The destination is the
  // compared copy, renamed.
  auto again = tree_manifest(source);
  TOVIK_TRY(again);
  TOVIK_TRY(verify_manifests(*again, *copied));
  return remove_moved_source(source, removing, destination, hooks);
}

}  // namespace

Result<fs::path> migrate_storage(const fs::path& config_dir, const fs::path& old_root, const fs::path& new_root,
                                 const StorageHooks& hooks) {
  const fs::path old_path = normalize_path(old_root);
  auto valid = validate_storage_root(new_root, config_dir, hooks);
  TOVIK_TRY(valid);
  if (same_path(old_path, *valid)) return prepare_storage_root(*valid, config_dir, hooks);
  // The same folder by another path (a link, a bind mount): nothing to move,
  // and nothing may be deleted as if it had been. The root is recorded under
  // its new name.
  if (auto inside = identity_relative(*valid, old_path); inside && inside->empty()) {
    auto prepared = prepare_storage_root(*valid, config_dir, hooks);
    TOVIK_TRY(prepared);
    TOVIK_TRY(save_storage_config(config_dir, *prepared, hooks));
    return prepared;
  }
  TOVIK_TRY(check_new_root_outside_moved(old_path, *valid));
  if (!metadata_readable(old_path)) {
    auto prepared = prepare_storage_root(*valid, config_dir, hooks);
    TOVIK_TRY(prepared);
    TOVIK_TRY(save_storage_config(config_dir, *prepared, hooks));
    return prepared;
  }

  auto prepared = prepare_storage_root(*valid, config_dir, hooks);
  TOVIK_TRY(prepared);
  const fs::path& target = *prepared;
  const fs::path journal = config_dir / kJournalName;
  TOVIK_TRY(write_journal(journal, old_path, target, false));
  hooks.step(MigrationStep::kJournalWritten, journal.native());

  for (std::string_view name : kManagedFolders) {
    Status moved = move_managed_folder(old_path, target, std::string(name), hooks);
    if (!moved) return std::move(moved).error().context("迁移Pellacor目录失败：" + std::string(name));
  }
  TOVIK_TRY(write_journal(journal, old_path, target, true));
  TOVIK_TRY(retire_old_root(old_path, target));
  TOVIK_TRY(save_storage_config(config_dir, target, hooks));
  hooks.step(MigrationStep::kBeforeJournalRemoved, journal.native());
  (void)storage::remove_file_if_exists(journal);
  return target;
}

Result<std::optional<fs::path>> resume_storage_migration(const fs::path& config_dir, const StorageHooks& hooks) {
  const fs::path file = config_dir / kJournalName;
  auto text = storage::read_record_text(file);
  TOVIK_TRY(text);
  if (!*text) return std::optional<fs::path>();
  auto journal = json::decode<MigrationJournal>(**text);
  if (!journal) return std::move(journal).error().context("存储迁移记录无效");
  if (journal->schema_version != 1) return Error("存储迁移记录版本不受支持");
  const bool old_root_gone = !metadata_readable(normalize_path(journal->source));
  auto same_folder = identity_relative(journal->target, journal->source);
  const bool one_folder = same_folder && same_folder->empty();
  auto root = migrate_storage(config_dir, journal->source, journal->target, hooks);
  TOVIK_TRY(root);
  // Every folder had been moved and the old root was retired before the
  // journal could be deleted: the move is complete now that the root is
  // recorded. (An old root that is only unreachable keeps its journal.) A
  // journal whose two roots are one folder has nothing left to move.
  if ((old_root_gone && journal->folders_moved) || one_folder) (void)storage::remove_file_if_exists(file);
  return std::optional<fs::path>(std::move(*root));
}

Status retire_old_root(const fs::path& old_root, const fs::path& new_root) {
  if (!has_storage_marker(old_root)) return {};
  if (same_path(old_root, new_root) || path_contains(old_root, new_root) || identity_relative(new_root, old_root)) {
    return {};
  }
  // Data moved to another disk may have left a link in its place: the
  // folder to retire is the link's target, and the link goes with it.
  auto info = platform::entry_info(old_root);
  TOVIK_TRY(info);
  const bool linked = info->kind == platform::EntryKind::kLink;
  fs::path folder = old_root;
  if (linked) {
    std::error_code ec;
    folder = fs::canonical(old_root, ec);
    if (ec) return system_error(ec);
  }
  auto names = platform::list_folder(folder);
  TOVIK_TRY(names);
  auto leftovers = marker_leftovers(folder, *names, true);
  if (!leftovers) return {};
  // The leftovers before the marker: a retirement cut short is taken up
  // again for as long as the marker is there.
  for (const std::string& name : *leftovers) TOVIK_TRY(storage::remove_file_if_exists(folder / name));
  TOVIK_TRY(storage::remove_file_if_exists(folder / kMarkerName));
  TOVIK_TRY(platform::remove_empty_folder(folder));
  if (linked) TOVIK_TRY(platform::remove_file(old_root));
  return {};
}

}  // namespace tovik::desktop
