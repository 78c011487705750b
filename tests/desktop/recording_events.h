// An event emitter that records every event as "name payload-text", and
// can be told to fail its deliveries or to act on each event.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "desktop/app/seams.h"

namespace tovik::test {

class RecordingEvents : public desktop::EventEmitter {
 public:
  Status emit(std::string_view event, const desktop::EventPayload& payload) override {
    std::lock_guard lock(mutex_);
    events_.push_back(std::string(event) + " " + payload.text());
    if (on_event) on_event(payload.text());
    if (fail) return Error("the window is gone");
    return {};
  }
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // The events so far, forgetting them.
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }
  void clear() {
    std::lock_guard lock(mutex_);
    events_.clear();
  }
  bool fail = false;
  // Called with each payload as it is recorded; crash tests end the
  // process here.
  std::function<void(const std::string& payload)> on_event;

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

}  // namespace tovik::test
