// POSIX helpers shared by the platform files; never included above platform/.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include <cerrno>
#include <sys/stat.h>
#include <unistd.h>

#include "core/error.h"

namespace tovik::platform {

// An owned file descriptor, closed on every path.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  explicit operator bool() const { return fd_ >= 0; }
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // A close that reports its error (a delayed write error shows up here).
  Status close() {
    int fd = std::exchange(fd_, -1);
    if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno_error(errno);
    return {};
  }

 private:
  int fd_ = -1;
};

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
