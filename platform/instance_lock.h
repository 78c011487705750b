// Single-instance locks of a program per user.
//
// Windows: a named mutex "Local\NAME" that exists while the first instance
// runs.
// POSIX: flock() on the file "<runtime_dir()>/NAME", held through one
// close-on-exec descriptor, so the lock ends with the process however it
// ends and no child inherits it. The file is never removed: removing it
// while a second instance has it open would let two instances lock two
// different files of the same name.
#pragma once

#include <optional>
#include <string_view>

#include "base/error.h"

namespace tovik::platform {

class InstanceLock {
 public:
  InstanceLock() = default;
  ~InstanceLock();
  InstanceLock(InstanceLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  InstanceLock& operator=(InstanceLock&& other) noexcept;
  InstanceLock(const InstanceLock&) = delete;
  InstanceLock& operator=(const InstanceLock&) = delete;

  // Takes the lock named like a session-local mutex ("Local\NAME"). None
  // when another process holds it; an error when it cannot be made.
  static Result<std::optional<InstanceLock>> acquire(std::string_view mutex_name);

 private:
  explicit InstanceLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

}  // namespace tovik::platform
