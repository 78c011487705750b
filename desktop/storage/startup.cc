/*
 * Settles the storage root in one pass: the target is computed, the old root looked up, and the
 * outcome decides between a move and plain preparation. A failing step ends the sequence with its
 * error, so the two closing records are written only for a root that is ready.
 */
#include "desktop/storage/startup.h"

#include <optional>
#include <system_error>

#include "base/text.h"
#include "desktop/storage/migration.h"
#include "desktop/storage/settings.h"
#include "desktop/storage/storage_root.h"
#include "storage/atomic_file.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

namespace {

Result<std::optional<fs::path>> find_old_root(const fs::path& config_dir, const StorageHooks& hooks) {
  auto resumed = resume_storage_migration(config_dir, hooks);
  // An error stops the search just as a found root does; only a successful none moves on to the
  // next source.
  if (!resumed || *resumed) return resumed;
  auto recorded = load_storage_config(config_dir, hooks);
  if (!recorded || *recorded) return recorded;
  auto setting = read_setting("StorageRoot");
  TOVIK_TRY(setting);
  if (*setting) return std::optional<fs::path>(fs::path(**setting));
  if (has_managed_dirs(config_dir)) return std::optional<fs::path>(config_dir);
  return std::optional<fs::path>();
}

}  // namespace

Result<fs::path> settle_storage_root(const fs::path& config_dir, const fs::path& executable_dir,
                                     const StorageHooks& hooks) {
  TOVIK_TRY(storage::create_private_folders(config_dir));

  auto install = read_setting("");
  TOVIK_TRY(install);
  const fs::path target = default_storage_root(config_dir, *install ? fs::path(**install) : executable_dir);

  auto old_root = find_old_root(config_dir, hooks);
  TOVIK_TRY(old_root);
  // After a resumed move, the old root is where that move ended; if this differs from the target,
  // a second move follows.
  auto root = *old_root ? migrate_storage(config_dir, **old_root, target, hooks)
                        : prepare_storage_root(target, config_dir, hooks);
  TOVIK_TRY(root);
  TOVIK_TRY(save_storage_config(config_dir, *root, hooks));
  // Written last: find_old_root asks storage.json first, so a failure here still leaves the next
  // start the right root.
  TOVIK_TRY(save_storage_root_setting(*root));
  return root;
}

}  // namespace tovik::desktop
