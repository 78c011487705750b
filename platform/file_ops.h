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

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/fd.h"

namespace tovik::platform {

uint32_t current_process_id();

// Creates the new file `path` exclusively, writes every byte, flushes the
// content to disk and closes it. An existing name is never opened, a link
// planted there never followed: it fails with EEXIST and is left alone.
// Errors are the system's own, without context; a partly written file is
// left for the caller to remove. A new file is open to this user only
// (0600), the POSIX form of the user-only access files have in the per-user
// folders on Windows.
Status write_file_synced(const std::filesystem::path& path, std::string_view bytes);
// The same without the flush to disk.
Status write_new_file(const std::filesystem::path& path, std::string_view bytes);

// Eight random lowercase hexadecimal digits for the name of a temporary
// file: no one can know the name in advance to plant a file or a link there.
std::string random_name_part();

// Creates the folder and every missing folder above it, each new one open
// to this user only (0700; Windows: each inherits the per-user folder's
// user-only access). Folders that exist (also through a link) are left as
// they are. Errors are the system's own of the step that failed, without
// context; a file in the way is ENOTDIR.
Status create_folders(const std::filesystem::path& path);

// Renames `source` over `target` in one step (an existing target is replaced)
// and flushes the target's folder. When the flush fails the rename has
// already happened: the target holds the new content, perhaps not yet
// durably. Errors are the system's own, without context.
Status replace_file_write_through(const std::filesystem::path& source, const std::filesystem::path& target);

// Deletes a file; a read-only file is deleted too (Windows needs a second
// attempt for that; POSIX never looks at the file's own mode). A missing
// file, or a missing folder on its path, counts as deleted.
Status remove_file(const std::filesystem::path& path);

// Which step of write_and_replace failed.
enum class ReplaceStep { kWrite, kReplace };

// Writes `bytes` to the new file `temp` (write_file_synced), then renames it
// over `target` (replace_file_write_through). Any failure after `temp` was
// created removes it; a name already taken (EEXIST) is not ours and stays.
// The error is the system's own, and `failed` (when given) learns the step.
Status write_and_replace(const std::filesystem::path& temp, const std::filesystem::path& target, std::string_view bytes,
                         ReplaceStep* failed = nullptr);

// Whether a link as the last component of a path is followed.
enum class Links { kRefuse, kFollow };

// The content of a regular file, at most `limit` bytes of it. Only a
// regular file is read: a FIFO, a socket or a device fails at once instead
// of blocking the caller, and a link as the last component fails (ELOOP)
// unless `links` follows it. Windows: the same checks on the opened handle
// (FILE_FLAG_OPEN_REPARSE_POINT unless following, GetFileType). Errors are
// the system's own (a folder's as reading it would give, "not a regular
// file" for a FIFO, socket or device), without context.
Result<std::string> read_file(const std::filesystem::path& path, Links links = Links::kFollow, size_t limit = SIZE_MAX);

// A file written piece by piece as its bytes arrive (a package download),
// straight into its place: there is no temporary name, so what a failure
// leaves is a prefix to resume from. Closed by its destructor; `close`
// reports a delayed write error.
class OutputFile {
 public:
  enum class Mode { kTruncate, kAppend };

  // Opens the file for writing, creating it when absent, emptied
  // (kTruncate) or written at its end (kAppend). A link is followed; a
  // FIFO, socket or device fails without blocking ("not a regular file",
  // or the system's error of the open). Errors are the system's own.
  static Result<OutputFile> open(const std::filesystem::path& path, Mode mode);

  OutputFile(OutputFile&&) noexcept = default;
  OutputFile& operator=(OutputFile&&) noexcept = default;

  // Writes every byte; an interrupted write is repeated, a write that
  // accepts nothing fails ("failed to write whole buffer").
  Status write(std::string_view bytes);
  Status close();

 private:
  explicit OutputFile(Fd fd) : fd_(std::move(fd)) {}
  Fd fd_;
};

}  // namespace tovik::platform
