/*
 * Holds an exclusive flock on a file in the per-user runtime folder for as long as the lock object
 * lives. Taking the lock never waits, and closing the descriptor gives it up, so moves must leave
 * exactly one owner.
 */
#include "platform/instance_lock.h"

#include <cerrno>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "platform/paths.h"

namespace tovik::platform {

InstanceLock::~InstanceLock() {
  if (fd_ >= 0) ::close(fd_);
}

InstanceLock& InstanceLock::operator=(InstanceLock&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

Result<std::optional<InstanceLock>> InstanceLock::acquire(std::string_view mutex_name) {
  std::string_view name = mutex_name;
  // The prefix is six characters long: "Local\app" becomes "app". A separator left after that
  // would name a file elsewhere, so it is refused.
  if (name.starts_with("Local\\")) name.remove_prefix(6);
  if (name.empty() || name.find('/') != std::string_view::npos || name.find('\\') != std::string_view::npos) {
    return Error("invalid lock name: " + std::string(mutex_name));
  }
  auto dir = runtime_dir();
  TOVIK_TRY(dir);
  const std::filesystem::path path = *dir / std::string(name);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return errno_error(errno).context("open " + path.string());
  // Owns the descriptor from here on, so the returns without a lock close it.
  InstanceLock lock(fd);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return std::optional<InstanceLock>(std::move(lock));
    if (errno == EINTR) continue;
    // Somebody else holds the lock: an empty optional, not an error.
    if (errno == EWOULDBLOCK) return std::optional<InstanceLock>();
    return errno_error(errno).context("lock " + path.string());
  }
}

}  // namespace tovik::platform
