// Holds the installs of a state at one of their steps until the test lets
// them go on, so a test can act while an install is under way.

#pragma once

#include <atomic>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/app/app_state.h"

namespace tovik::test {

class InstallHold {
 public:
  InstallHold(desktop::AppState& state, std::string step) {
    auto reached = std::make_shared<Reached>();
    held_ = reached->promise.get_future();
    state.tools.on_install_step = [reached, step = std::move(step),
                                   released = go_.get_future().share()](std::string_view at) {
      if (at != step) return;
      if (!reached->once.exchange(true)) reached->promise.set_value();
      released.wait();
    };
  }
  InstallHold(const InstallHold&) = delete;
  InstallHold& operator=(const InstallHold&) = delete;

  ~InstallHold() { release(); }

  // Returns once the first install has reached the step.
  void wait_until_held() { held_.wait(); }

  void release() {
    if (released_) return;
    released_ = true;
    go_.set_value();
  }

 private:
  struct Reached {
    std::promise<void> promise;
    std::atomic<bool> once{false};
  };
  std::promise<void> go_;
  std::future<void> held_;
  bool released_ = false;
};

}  // namespace tovik::test
