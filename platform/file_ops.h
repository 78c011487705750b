// File operations the storage code builds on.
//
// Windows: the replacing rename is MoveFileExW with MOVEFILE_REPLACE_EXISTING
// and MOVEFILE_WRITE_THROUGH, which returns once the move is on disk.
// POSIX: rename(2) replaces the target in one step, and fsync of the folder
// afterwards makes the new directory entry durable. A file written with
// `write_file_synced` is fsynced before it is closed, so a power loss after
// the rename cannot leave a target of the right name but without its content
// (ext4 and others may otherwise commit the rename before the data).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/error.h"

namespace tovik::platform {

uint32_t current_process_id();

// Creates the file (or truncates an existing one), writes every byte, flushes
// the content to disk and closes it. Errors are the system's own, without
// context; a partly written file is left for the caller to remove.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);

// Renames `source` over `target` in one step (an existing target is replaced)
// and flushes the target's folder. When the flush fails the rename has
// already happened: the target holds the new content, perhaps not yet
// durably. Errors are the system's own, without context.
Status replace_file_write_through(const std::filesystem::path& source, const std::filesystem::path& target);

// Deletes a file; a read-only file is deleted too (Windows needs a second
// attempt for that; POSIX never looks at the file's own mode). A missing
// file, or a missing folder on its path, counts as deleted.
Status remove_file(const std::filesystem::path& path);

// The whole content of a file. Errors are the system's own, without context.
Result<std::string> read_file(const std::filesystem::path& path);

}  // namespace tovik::platform
