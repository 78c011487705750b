// An owned system descriptor, closed on every path. The type is neutral so
// that classes of the platform interface can hold one as a member; only
// platform code makes or uses them. POSIX: a file descriptor.
#pragma once

#include <utility>

#include "base/error.h"

namespace tovik::platform {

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
  void reset();
  // A close that reports its error (a delayed write error shows up here).
  Status close();

 private:
  int fd_ = -1;
};

}  // namespace tovik::platform
