// The tool's side of an activation pipe, scripted: it answers every request
// with a fixed line, stays silent, or closes without an answer. Serves on a
// thread of its own until destroyed (or until its process ends, in a tool).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"

namespace tovik::test {

struct ActivationBehaviour {
  enum class Kind { kReply, kSilent, kClose };
  Kind kind = Kind::kReply;
  std::string reply;  // for kReply: the bytes written, line feed included

  // "ok", "false", "garbage", "nothing", "close".
  static std::optional<ActivationBehaviour> parse(std::string_view name);
};

class ActivationPipeServer {
 public:
  ~ActivationPipeServer();
  ActivationPipeServer(const ActivationPipeServer&) = delete;
  ActivationPipeServer& operator=(const ActivationPipeServer&) = delete;

  // Serves the pipe "TovikPellacor.Activation.<suffix>" in the runtime
  // folder.
  static Result<std::unique_ptr<ActivationPipeServer>> start(std::string_view suffix, ActivationBehaviour behaviour);

  // The socket's path: what a tool names in its hello.
  const std::filesystem::path& path() const { return path_; }

  // Request lines received so far, line feeds included.
  std::vector<std::string> requests();
  // Waits until the agent has closed `count` connections in all.
  bool wait_client_closes(size_t count, std::chrono::milliseconds timeout);

 private:
  ActivationPipeServer() = default;
  void serve();

  ActivationBehaviour behaviour_;
  std::filesystem::path path_;
  int listen_fd_ = -1;
  int stop_read_ = -1;
  int stop_write_ = -1;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> requests_;
  size_t client_closes_ = 0;
};

}  // namespace tovik::test
