// POSIX helpers shared by the platform files; never included above platform/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>

#include "base/error.h"
#include "platform/fd.h"

namespace tovik::platform {

Status write_all(int fd, std::string_view bytes);
Status fsync_fd(int fd);
Status fsync_dir(const std::filesystem::path& dir);
// Reads until the end, or until `limit` bytes are read.
Result<std::string> read_all(int fd, size_t limit = SIZE_MAX);

// Opens a regular file for reading without blocking on a FIFO and, unless
// `follow`, without following a link as its last component (ELOOP); a
// folder fails with EISDIR, a FIFO, socket or device with "not a regular
// file", before anything is read.
Result<Fd> open_regular_file(const std::filesystem::path& path, struct stat& st, bool follow = false);

}  // namespace tovik::platform
