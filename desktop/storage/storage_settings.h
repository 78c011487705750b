// Process-wide settings of the storage code that tests change; production
// never touches them.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::desktop {

// Points of a migration at which the test hook is called.
enum class MigrationStep {
  kJournalWritten,        // detail: the journal's path
  kFolderRenamed,         // detail: the managed folder moved by one rename
  kFileCopied,            // detail: the copied file's path (from copy threads)
  kPartialRenamed,        // detail: the managed folder put in place from its partial copy
  kFileRemoved,           // detail: the path of a file a tree removal deleted
  kBeforeJournalRemoved,  // detail: the journal's path
};

struct StorageSettings {
  // Replaces the system's own list of folders that may never hold a storage
  // root (platform::system_folders), in the same form.
  std::optional<std::vector<std::string>> system_folders;
  // Called at each step above; a crash test ends the process there. May be
  // called from several threads at once.
  std::function<void(MigrationStep, std::string_view detail)> on_migration_step;
  // Called by save_session before it writes, from any thread: a test holds
  // a save there while another change of the session tries to overtake it.
  std::function<void(const std::filesystem::path&)> before_session_saved;
};

StorageSettings& storage_settings();

inline void notify_migration_step(MigrationStep step, std::string_view detail) {
  if (const auto& hook = storage_settings().on_migration_step) hook(step, detail);
}

}  // namespace tovik::desktop
