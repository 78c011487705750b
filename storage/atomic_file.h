// Whole-file replacement: a reader of the target sees its old content or
// its new content, never a mixture, and a crash or power loss at any point
// leaves one of the two.
//
// The bytes go to ".{name}.{pid}.{counter}.{random}.tmp" beside the target
// (one process-wide counter, so concurrent writes never share a temporary
// file), which is flushed to disk, then renamed over the target, then the
// folder is flushed. Without the first flush a power loss could leave the
// new name pointing at an empty file. The temporary file is created
// exclusively under a name with eight random hexadecimal digits: nothing
// already there, a link planted at a name someone guessed included, is ever
// written through; a name that is taken is drawn again. A failure removes
// the temporary file; only a crash between writing and renaming leaves one
// behind, and a leftover is never renamed over anything later.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/file_ops.h"

namespace tovik::storage {

// The rules for the program's own files, for both programs: every folder
// either creates under the per-user local data folder is made here, open
// to this user only (0700), and every file written there is 0600 (the
// POSIX form of that folder's user-only access on Windows). Creates the
// folder and its missing parents; error: "create {folder}" over the
// system's.
Status create_private_folders(const std::filesystem::path& folder);

// Creates missing parent folders first (create_private_folders). Errors:
// "create {parent}", "write {temp}", "replace {target}" over the system
// error.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes);

// The same replacement through a temporary file the caller names (a file
// format may fix it, as "agent-queue.tmp" beside "agent-queue.json"), for a
// caller that is the only writer of the target. Whatever is found at that
// name (a crash's leftover, a link someone planted) is removed first and the
// file created anew, never written through. Creates no folder; errors:
// "write {temp}", "replace {target}" over the system error.
Status write_file_atomic_via(const std::filesystem::path& target, const std::filesystem::path& temp,
                             std::string_view bytes);

// Success when deleted or absent (also when a folder on its path is
// missing); otherwise the system error without context.
Status remove_file_if_exists(const std::filesystem::path& path);

// The file as UTF-8 text; "read {path}" over the system error or over the
// failure of the content to be valid UTF-8. Only a regular file is read: a
// FIFO named like one of the program's files can never block it. A link is
// followed, as the system's own file reads do.
Result<std::string> read_text_file(const std::filesystem::path& path);
// The same without the context: the system error itself, or
// "file content is not valid UTF-8".
Result<std::string> read_utf8_file(const std::filesystem::path& path, platform::Links links = platform::Links::kFollow);

// The bytes of one of the program's own files that is never longer than
// `limit` bytes when the program writes it: only a regular file (a link is
// followed), opened without blocking, and read no further than one byte
// past the limit, so a FIFO, a device or a file grown beyond any size the
// program writes fails at once ("file is larger than {limit} bytes")
// instead of blocking or filling memory. Errors are otherwise the
// system's own, without context.
Result<std::string> read_bounded_file(const std::filesystem::path& path, size_t limit);

// The text of one of the program's record files; none when it is not a
// regular file (missing, a folder, unreadable metadata; links
// followed). Read errors are the system's own.
Result<std::optional<std::string>> read_record_text(const std::filesystem::path& file);

// The temporary name of an atomic write of `target` up to its random part
// (exposed for tests): "." + file name + "." + pid + "." + counter + ".",
// with the file name "tovik-data" when the target has none or it is not
// valid UTF-8. The random digits and ".tmp" follow.
std::string atomic_temp_prefix(const std::filesystem::path& target, uint64_t counter);

// Whether `name` is the temporary file of an atomic write of a file named
// `target_name`, as a crash leaves one behind: the form above, or the one
// without random digits that earlier versions wrote.
bool is_atomic_temp_name(std::string_view name, std::string_view target_name);

}  // namespace tovik::storage
