// The storage root the desktop program works with, held by the state's
// `StorageLocation`: the start-up stores it once the root is settled, a
// storage migration replaces it, and every user of the root (installs,
// pruning, developer mode, update downloads, icons) asks for it within each
// operation, so an operation that starts after a migration sees the new
// root without a restart.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>

#include "base/error.h"
#include "desktop/storage/storage_hooks.h"

namespace tovik::desktop {

class StorageLocation {
 public:
  // Before the first set(), the root is `fallback`
  // (<account configuration folder>/storage).
  explicit StorageLocation(std::filesystem::path fallback = {}) : fallback_(std::move(fallback)) {}
  StorageLocation(const StorageLocation&) = delete;
  StorageLocation& operator=(const StorageLocation&) = delete;

  // The current root, copied under the read lock: no caller holds the lock
  // across its work. Never fails.
  std::filesystem::path current() const;
  // Makes `root` the current root (under the write lock).
  void set(const std::filesystem::path& root);
  void set_fallback(std::filesystem::path fallback);

  // Held by run_storage_migration for one whole migration, agent shutdown
  // and move, so migrations never overlap. C++ locks are not poisoned: a
  // migration that fails or throws releases it.
  std::mutex& migration_lock() { return migration_lock_; }

 private:
  mutable std::shared_mutex lock_;
  std::optional<std::filesystem::path> root_;
  std::filesystem::path fallback_;
  std::mutex migration_lock_;
};

// Under the location's migration lock: asks the agent to shut down (its
// failure is the result, and nothing is moved), then moves the storage root
// from `old_root` to `new_root` under the migration's journal. Gives the
// root now in use: the new root, validated, normalised and prepared; the
// caller makes it current. The agent is not started again here; the next
// operation that needs it starts it. Blocks: run it on the blocking pool.
Result<std::filesystem::path> run_storage_migration(StorageLocation& location,
                                                    const std::function<Status()>& shutdown_agent,
                                                    const std::filesystem::path& config_dir,
                                                    const std::filesystem::path& old_root,
                                                    const std::filesystem::path& new_root,
                                                    const StorageHooks& hooks = kNoStorageHooks);

}  // namespace tovik::desktop
