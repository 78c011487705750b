// SHA-256 of a file's content, read the way the program reads its own
// files: only a regular file, never waited on.
#pragma once

#include <filesystem>
#include <string>

#include "base/digest.h"
#include "base/error.h"
#include "platform/file_tree.h"

namespace tovik::storage {

// Streams the file through one 1 MiB buffer; a link is followed. Errors are
// the system's own error of the open or of a read, without added context;
// anything but a regular file fails after the open without being read or
// waited on: a folder as reading it would ("Is a directory (os error 21)"),
// a FIFO, socket or device with "not a regular file".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);
Result<Sha256Digest> sha256_file(const std::filesystem::path& path);
// The same for a file already open, read from its start.
Result<std::string> sha256_file_hex(const platform::OpenedFile& file);

}  // namespace tovik::storage
