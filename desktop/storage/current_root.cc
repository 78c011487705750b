#include "desktop/storage/current_root.h"

#include <optional>
#include <shared_mutex>

#include "desktop/storage/account_dir.h"
#include "desktop/storage/migration.h"
#include "desktop/tools/install_lock.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

// STORAGE_ROOT: holds no root until the start-up's first store.
struct StorageRootCell {
  std::shared_mutex lock;
  std::optional<fs::path> root;
};

StorageRootCell STORAGE_ROOT;

}  // namespace

std::mutex MIGRATION_LOCK;

fs::path current_storage_root() {
  {
    std::shared_lock read(STORAGE_ROOT.lock);
    if (STORAGE_ROOT.root) return *STORAGE_ROOT.root;
  }
  auto config = account_config_dir();
  return config ? *config / "storage" : fs::path();
}

void set_storage_root(const fs::path& root) {
  fs::path copy = root;
  std::unique_lock write(STORAGE_ROOT.lock);
  STORAGE_ROOT.root = std::move(copy);
}

Result<fs::path> run_storage_migration(const std::function<Status()>& shutdown_agent, const fs::path& config_dir,
                                       const fs::path& old_root, const fs::path& new_root) {
  std::lock_guard hold(MIGRATION_LOCK);
  // No install or pruning writes into a root while it moves: one that runs
  // finishes first (a launch's install may take minutes to download), and
  // the next finds the new root in place. Taken before the agent's
  // shutdown, so the tools keep running while the migration waits.
  std::lock_guard installs(TOOL_INSTALL_LOCK);
  TOVIK_TRY(shutdown_agent());
  auto root = migrate_storage(config_dir, old_root, new_root);
  if (root) set_storage_root(*root);
  return root;
}

}  // namespace tovik::desktop
