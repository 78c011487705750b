/*
 * Closes an owned descriptor at most once: reset and close both leave fd_ at -1.
 */
#include "platform/fd.h"

#include <cerrno>

#include <unistd.h>

namespace tovik::platform {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Status Fd::close() {
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0 && errno != EINTR) return errno_error(errno);
  return {};
}

}  // namespace tovik::platform
