// Pieces shared by the tests of the desktop's agent link: pauses recorded
// instead of slept, and fake-agent scripts keyed by request type.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/json/record.h"
#include "desktop/tools/agent_client.h"
#include "tests/support/fake_agent.h"

namespace tovik::test {

// The agent link's pauses, noted instead of slept, so a test sees exactly
// how often and how long the link would wait. `on_pause` runs at each pause
// with its number from 1, to change the world in between.
class RecordedPauses {
 public:
  desktop::AgentLinkSettings settings(std::function<void(size_t number)> on_pause = nullptr) {
    desktop::AgentLinkSettings s;
    s.sleep = [this, on_pause](std::chrono::milliseconds pause) {
      size_t number = 0;
      {
        std::lock_guard lock(mutex_);
        pauses_.push_back(pause);
        number = pauses_.size();
      }
      if (on_pause) on_pause(number);
    };
    return s;
  }
  // How many pauses of this length were taken.
  size_t count(std::chrono::milliseconds pause) const {
    std::lock_guard lock(mutex_);
    size_t n = 0;
    for (auto p : pauses_) n += p == pause;
    return n;
  }
  size_t total() const {
    std::lock_guard lock(mutex_);
    return pauses_.size();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::chrono::milliseconds> pauses_;
};

inline std::string type_of(const std::string& request) {
  auto value = json::parse(request);
  return value && value->is_object() ? value->value("type", "") : "";
}

// Answers each request by its type; a type the script does not name fails
// the test and is closed without a word.
inline FakeAgent::Script by_type(std::map<std::string, FakeAgent::Answer> answers) {
  return [answers = std::move(answers)](const std::string& request) {
    auto it = answers.find(type_of(request));
    if (it != answers.end()) return it->second;
    ADD_FAILURE() << "unexpected request " << request;
    return FakeAgent::Answer{};
  };
}

inline FakeAgent::Answer line(const std::string& text) { return {text + "\n"}; }

}  // namespace tovik::test
