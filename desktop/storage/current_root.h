// The storage root the desktop program works with, kept in one process-wide
// cell: the start-up stores it once the root is settled, a storage
// migration replaces it, and every user of the root (installs, pruning,
// developer mode, update downloads, icons) asks for it within each
// operation, so an operation that starts after a migration sees the new
// root without a restart.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>

#include "base/error.h"

namespace tovik::desktop {

// The current storage root, copied under the cell's read lock. Before the
// first store it is <account configuration folder>/storage, computed again
// at each call (the empty path when no per-user folder is known at all,
// which stops the start-up before anything needs a root). Never fails.
std::filesystem::path current_storage_root();

// Makes `root` the current storage root (under the cell's write lock).
void set_storage_root(const std::filesystem::path& root);

// Held by `run_storage_migration` for one whole migration, agent shutdown
// and move, so migrations never overlap. A migration that fails, or throws,
// releases it.
extern std::mutex MIGRATION_LOCK;

// Under MIGRATION_LOCK and then TOOL_INSTALL_LOCK (waiting for an install
// that runs): asks the agent to shut down (its failure is the result, and
// nothing is moved), then moves the storage root from `old_root` to
// `new_root` under the migration's journal and, before the install lock is
// released, makes it the current root. Gives the root now in use: the new
// root, validated, normalised and prepared. The agent is not
// started again here; the next operation that needs it starts it. Blocks:
// run it on the blocking pool.
Result<std::filesystem::path> run_storage_migration(const std::function<Status()>& shutdown_agent,
                                                    const std::filesystem::path& config_dir,
                                                    const std::filesystem::path& old_root,
                                                    const std::filesystem::path& new_root);

}  // namespace tovik::desktop
