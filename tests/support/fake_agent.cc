/*
 * Serves the control pipe from a script: a thread accepts a connection, reads one line, records
 * it, asks the script and answers, until it is stopped or the script says exit. The recorded lines
 * are shared with the test under the mutex.
 */
#include "tests/support/fake_agent.h"

#include <gtest/gtest.h>

#include "base/json/record.h"
#include "protocol/control.h"

namespace tovik::test {

FakeAgent::FakeAgent(Script script) : script_(std::move(script)) {
  auto listener = platform::PipeListener::create(protocol::kControlPipeName);
  if (!listener) {
    ADD_FAILURE() << "fake agent: " << listener.error().one_line();
    return;
  }
  listener_ = std::move(*listener);
  thread_ = std::thread([this] { serve(); });
}

FakeAgent::~FakeAgent() { stop(); }

void FakeAgent::stop() {
  // The exchange lets only the first call send the wake-up, so the destructor can follow an
  // explicit stop(). The flag is set before connecting, so serve() sees it once accept returns.
  if (!stopping_.exchange(true) && thread_.joinable()) {
    // Wakes the accept; a thread that ended by itself has no socket left.
    (void)platform::connect_pipe_path(listener_.path(), std::chrono::milliseconds(100));
  }
  if (thread_.joinable()) thread_.join();
}

std::vector<std::string> FakeAgent::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<std::string> FakeAgent::request_types() const {
  std::vector<std::string> types;
  for (const std::string& line : requests()) {
    auto value = json::parse(line);
    // Unusable lines become "?", which keeps the positions in step with requests().
    types.push_back(value && value->is_object() && value->contains("type") ? value->value("type", "?") : "?");
  }
  return types;
}

void FakeAgent::serve() {
  for (;;) {
    auto stream = listener_.accept();
    if (stopping_ || !stream) break;
    std::string line;
    char c = 0;
    for (;;) {
      auto n = stream->read_some(&c, 1);
      if (!n || *n == 0) break;
      line += c;
      if (c == '\n') break;
    }
    {
      // Recorded before answering, so a test holding its reply already finds the request listed.
      std::lock_guard lock(mutex_);
      requests_.push_back(line);
    }
    const Answer answer = script_(line);
    // An agent that exits is gone before its last answer arrives: no
    // request after it can reach the pipe.
    if (answer.exit) listener_.close();
    if (answer.bytes) (void)stream->write_all(*answer.bytes);
    stream->close();
    if (answer.exit) break;
  }
  listener_.close();
}

}  // namespace tovik::test
