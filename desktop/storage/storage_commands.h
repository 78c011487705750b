// The two storage commands of the web interface: `storage_status` reports
// the storage root, the account configuration folder, the bytes of each
// group of managed folders and whether a migration runs;
// `migrate_storage_location` moves the managed folders to a new root,
// records and switches to it, announces it with the event
// "storage-location-changed" and answers like `storage_status`.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json/record.h"
#include "desktop/app/command.h"
#include "desktop/storage/usage.h"

namespace tovik::desktop {

struct AppState;

inline constexpr std::string_view kStorageLocationChanged = "storage-location-changed";
inline constexpr std::string_view kNoDestination = "请选择新的存储位置";
inline constexpr std::string_view kMigrationRunning = "存储位置正在迁移，请稍候";
inline constexpr std::string_view kUpdateRunning = "Pellacor正在更新，请等待更新完成后再更改存储位置";

struct StorageStatus {
  std::string root;         // path text (invalid UTF-8 replaced)
  std::string config_root;  // the account configuration folder
  StorageUsage usage;
  bool migration_in_progress = false;
};
constexpr auto json_record(std::type_identity<StorageStatus>) {
  using namespace json;
  return record<StorageStatus>("StorageStatus", field("root", &StorageStatus::root),
                               field("config_root", &StorageStatus::config_root), field("usage", &StorageStatus::usage),
                               field("migration_in_progress", &StorageStatus::migration_in_progress));
}

struct MigrateStorageArgs {
  std::string destination;
};
constexpr auto json_record(std::type_identity<MigrateStorageArgs>) {
  return json::record<MigrateStorageArgs>("MigrateStorageArgs",
                                          json::field("destination", &MigrateStorageArgs::destination));
}

// The root current now, counted on the blocking pool without any lock of
// the storage code: during a migration it is the old root until the move
// has switched it. The migration flag is read after the count.
Result<StorageStatus> storage_status(AppState& state);

// Refuses a destination that is only white space, a second migration (the
// flag is claimed by compare-exchange) and a migration while an update
// downloads or installs; then shuts the agent down and moves the root on the
// blocking pool, records the new root in the StorageRoot setting, switches
// to it, counts it, emits the event and answers the status. When the
// setting cannot be written the root is switched all the same (the data
// has moved and storage.json names the new root) and the command fails
// with the setting's error. The flag is clear again before the command
// answers, whatever the path.
Result<StorageStatus> migrate_storage_location(AppState& state, std::string_view destination);

void add_storage_commands(CommandTable& table);

}  // namespace tovik::desktop
