#include "desktop/storage/storage_commands.h"

#include "base/json/writer.h"
#include "base/text.h"
#include "desktop/app/app_state.h"
#include "desktop/app/pool.h"
#include "desktop/storage/current_root.h"
#include "desktop/storage/settings.h"

namespace tovik::desktop {

namespace fs = std::filesystem;

Result<StorageStatus> storage_status(AppState& state) {
  const fs::path root = state.storage.location.current();
  auto usage = run_blocking(state.blocking, [root] { return storage_usage(root); });
  TOVIK_TRY(usage);
  return StorageStatus{path_text(root), path_text(state.config_dir), *usage,
                       state.storage.migration_in_progress.load()};
}

Result<StorageStatus> migrate_storage_location(AppState& state, std::string_view destination) {
  const std::string_view trimmed = trim_unicode(destination);
  if (trimmed.empty()) return Error(std::string(kNoDestination));
  auto claim = FlagClaim::claim(state.storage.migration_in_progress);
  if (!claim) return Error(std::string(kMigrationRunning));
  if (state.update.installing.load() || state.update.downloading.load()) return Error(std::string(kUpdateRunning));

  const fs::path old_root = state.storage.location.current();
  const fs::path new_root{std::string(trimmed)};
  const fs::path config_dir = state.config_dir;
  auto shutdown_agent = state.neighbours.shutdown_agent;
  auto root = run_blocking(state.blocking, [&]() -> Result<fs::path> {
    // No install or pruning writes into a root while it moves: one that
    // runs finishes first (a launch's install may download for minutes),
    // and the next finds the new root current. Taken before the agent's
    // shutdown, so the tools keep running while the migration waits.
    std::lock_guard installs(state.tools.install_lock);
    auto moved = run_storage_migration(state.storage.location, shutdown_agent, config_dir, old_root, new_root,
                                       state.storage.hooks);
    if (moved) state.storage.location.set(*moved);
    return moved;
  });
  TOVIK_TRY(root);

  // storage.json already names the new root and the data has moved, so the
  // program switches to it even when the setting cannot be written:
  // otherwise installs would land in the emptied old root.
  Status saved = save_storage_root_setting(*root);
  state.storage.location.set(*root);
  TOVIK_TRY(saved);

  auto usage = run_blocking(state.blocking, [root = *root] { return storage_usage(root); });
  TOVIK_TRY(usage);
  const std::string root_text = path_text(*root);
  if (state.events) (void)state.events->emit(kStorageLocationChanged, json::Json{{"root", root_text}});
  return StorageStatus{root_text, path_text(config_dir), *usage, false};
}

namespace {

Result<Answer> status_answer(Result<StorageStatus> status) {
  TOVIK_TRY(status);
  return Answer::record_text(json::write(*status));
}

}  // namespace

void add_storage_commands(CommandTable& table) {
  table.add("storage_status", Runs::kTask, [](AppState& state) { return status_answer(storage_status(state)); });
  table.add<MigrateStorageArgs>("migrate_storage_location", Runs::kTask,
                                [](AppState& state, const MigrateStorageArgs& args) {
                                  return status_answer(migrate_storage_location(state, args.destination));
                                });
}

}  // namespace tovik::desktop
