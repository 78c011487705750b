// What tests change in the storage code, held by an object the caller
// passes in: production passes none (the defaults below), a test its own,
// so no test reaches into process-wide state.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::desktop {

// Points of a migration at which the step hook is called.
enum class MigrationStep {
  kJournalWritten,        // detail: the journal's path
  kFolderRenamed,         // detail: the managed folder moved by one rename
  kFileCopied,            // detail: the copied file's path (from copy threads)
  kPartialRenamed,        // detail: the managed folder put in place from its partial copy
  kFileRemoved,           // detail: the path of a file a tree removal deleted
  kBeforeJournalRemoved,  // detail: the journal's path
};

struct StorageHooks {
  // Replaces the system's own list of folders that may never hold a storage
  // root (platform::system_folders), in the same form.
  std::optional<std::vector<std::string>> system_folders;
  // Called at each step above; a crash test ends the process there. May be
  // called from several threads at once.
  std::function<void(MigrationStep, std::string_view detail)> on_migration_step;

  void step(MigrationStep point, std::string_view detail) const {
    if (on_migration_step) on_migration_step(point, detail);
  }
};

// The hooks of production: none.
inline const StorageHooks kNoStorageHooks{};

}  // namespace tovik::desktop
