// A scripted stand-in for the agent on its control pipe, served on a thread
// of the test, for replies no real agent gives: a silent close, garbage, a
// long line, `ok` false. Serves the control pipe of the runtime folder the
// test set up; one connection at a time, like the agent.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/pipe.h"

namespace tovik::test {

class FakeAgent {
 public:
  struct Answer {
    // Written back before the connection closes; none: closed without a word.
    std::optional<std::string> bytes;
    // Then stops serving and removes the socket, as an agent that exits.
    bool exit = false;
  };
  // Gets each request line as read (line feed included).
  using Script = std::function<Answer(const std::string& request)>;

  explicit FakeAgent(Script script);
  ~FakeAgent();
  FakeAgent(const FakeAgent&) = delete;
  FakeAgent& operator=(const FakeAgent&) = delete;

  // The request lines read so far, in order.
  std::vector<std::string> requests() const;
  // The `type` of each request read so far.
  std::vector<std::string> request_types() const;
  // Stops serving (the socket goes); waits for the serving thread.
  void stop();

 private:
  void serve();

  Script script_;
  platform::PipeListener listener_;
  std::atomic<bool> stopping_{false};
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace tovik::test
