// Moving the storage root: the seven managed folders go from the old root to
// the new one, one at a time, by rename within a file system and otherwise
// by copy, comparison and deletion, so nothing is deleted before an
// identical copy exists and has been flushed to disk.
//
// The journal storage-migration.json in the account configuration folder
// names the move while it runs; after a crash or failure the next start runs
// the same move again, which continues where the last one stopped:
//  - a folder renamed already has no source and is skipped;
//  - a copy interrupted leaves ".{name}.migration-partial" in the new root,
//    which is deleted and built again;
//  - a copy put in place before its source was deleted is compared with the
//    source again, and the source deleted when they match;
//  - a source is renamed to ".{name}.migration-removing" in the old root
//    before it is deleted, so a deletion cut short is recognised: what is
//    left of it is deleted when every file still there is in the new root
//    with the same content, and kept (the move failing) otherwise;
//  - once every folder is moved the journal says so ("folders_moved"), so
//    a move whose old root is already retired finishes and deletes the
//    journal, while a move whose old root is only unreachable (an unplugged
//    drive) keeps it until the old root can be moved.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "desktop/storage/storage_hooks.h"

namespace tovik::desktop {

inline constexpr std::string_view kJournalName = "storage-migration.json";

struct MigrationJournal {
  uint32_t schema_version = 1;
  std::string source;  // the old root, normalised
  std::string target;  // the new root as prepared
  bool folders_moved = false;
};
constexpr auto json_record(std::type_identity<MigrationJournal>) {
  using namespace json;
  return record<MigrationJournal>("MigrationJournal", field("schema_version", &MigrationJournal::schema_version),
                                  field("source", &MigrationJournal::source),
                                  field("target", &MigrationJournal::target),
                                  field("folders_moved", &MigrationJournal::folders_moved, kDefault));
}

// Gives the root now in use: the new root, normalised and prepared. Moving
// to the same root only prepares it. A failure inside a folder's move is
// "迁移Pellacor目录失败：{name}" over its cause; the journal stays.
Result<std::filesystem::path> migrate_storage(const std::filesystem::path& config_dir,
                                              const std::filesystem::path& old_root,
                                              const std::filesystem::path& new_root,
                                              const StorageHooks& hooks = kNoStorageHooks);

// None without a journal; otherwise the journal's move run again.
Result<std::optional<std::filesystem::path>> resume_storage_migration(const std::filesystem::path& config_dir,
                                                                      const StorageHooks& hooks = kNoStorageHooks);

// Removes the old root when nothing but its marker is left in it.
Status retire_old_root(const std::filesystem::path& old_root, const std::filesystem::path& new_root);

}  // namespace tovik::desktop
