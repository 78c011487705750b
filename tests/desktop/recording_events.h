// An event emitter that records every event as "name payload-text", and
// can be told to fail its deliveries.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "desktop/app/seams.h"

namespace tovik::test {

class RecordingEvents : public desktop::EventEmitter {
 public:
  Status emit(std::string_view event, const desktop::EventPayload& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.text());
    if (fail) return Error("the window is gone");
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  bool fail = false;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace tovik::test
