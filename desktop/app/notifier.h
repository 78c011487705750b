// A signal that wakes every thread waiting on it at that moment. A waiter
// arms first (notes the signal count), then looks at what it waits for, then
// waits on what it armed: a signal given between the look and the wait
// still wakes it, as the count has moved on.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <stop_token>

namespace tovik::desktop {

class Notifier {
 public:
  using Armed = uint64_t;

  Armed arm() const {
    std::lock_guard lock(mutex_);
    return generation_;
  }

  // Returns once a signal came after `armed`, or false at once when `stop`
  // is requested first.
  bool wait(Armed armed, std::stop_token stop = {}) const {
    std::unique_lock lock(mutex_);
    return changed_.wait(lock, std::move(stop), [&] { return generation_ != armed; });
  }

  void notify_all() {
    {
      std::lock_guard lock(mutex_);
      ++generation_;
    }
    changed_.notify_all();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable_any changed_;
  uint64_t generation_ = 0;
};

}  // namespace tovik::desktop
