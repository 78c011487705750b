/*
 * Guards the current root with a reader-writer lock and runs migrations under a separate mutex, so
 * current() still answers with the old root while a move is running.
 */
#include "desktop/storage/current_root.h"

#include "desktop/storage/migration.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

fs::path StorageLocation::current() const {
  std::shared_lock read(lock_);
  return root_ ? *root_ : fallback_;
}

void StorageLocation::set(const fs::path& root) {
  // Copied before the lock is taken, so readers wait only for the move into place.
  fs::path copy = root;
  std::unique_lock write(lock_);
  root_ = std::move(copy);
}

// Does not change what current() gives once set() has stored a root.
void StorageLocation::set_fallback(fs::path fallback) {
  std::unique_lock write(lock_);
  fallback_ = std::move(fallback);
}

Result<fs::path> run_storage_migration(StorageLocation& location, const std::function<Status()>& shutdown_agent,
                                       const fs::path& config_dir, const fs::path& old_root, const fs::path& new_root,
                                       const StorageHooks& hooks) {
  std::lock_guard hold(location.migration_lock());
  TOVIK_TRY(shutdown_agent());
  return migrate_storage(config_dir, old_root, new_root, hooks);
}

}  // namespace tovik::desktop
