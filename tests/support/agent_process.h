// End-to-end harness: the real TovikAgent binary in a world of its own.
//
// AgentWorld gives a test a user of its own (UserWorld: LOCALAPPDATA and
// XDG_RUNTIME_DIR set in this process too, so the pipe names map to the same
// sockets). Every
// process the agent starts inherits that environment; at the end the world
// finds any that is still alive by it, ends it by its id and fails the test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "tests/support/control_client.h"
#include "tests/support/subprocess.h"
#include "tests/support/temp_dir.h"
#include "tests/support/user_world.h"
#include "tests/support/wait.h"

namespace tovik::test {

class AgentWorld {
 public:
  AgentWorld();
  ~AgentWorld();

  const std::filesystem::path& root() const { return user_.path(); }
  std::filesystem::path local_app_data() const { return user_.local_app_data(); }
  std::filesystem::path runtime() const { return user_.runtime(); }
  std::filesystem::path queue_file() const {
    return local_app_data() / "TovikPellacor" / "diagnostics" / "agent-queue.json";
  }
  // Processes other than this one that carry this world's environment.
  std::vector<pid_t> processes() const;

 private:
  UserWorld user_;
};

class AgentProcess {
 public:
  // Starts the agent with these arguments and this process's environment
  // plus `env`; standard error goes to a file.
  AgentProcess(const AgentWorld& world, std::vector<std::string> args, std::map<std::string, std::string> env = {});

  pid_t pid() const { return process_.pid(); }
  // The exit code (-signal when it died of one), or none when the agent
  // still runs after `timeout`.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool running();
  std::string standard_error() const;
  // Pings until the agent answers; false after `timeout`.
  bool wait_until_serving(std::chrono::milliseconds timeout = std::chrono::seconds(10));

 private:
  std::filesystem::path stderr_path_;
  Subprocess process_;
};

}  // namespace tovik::test
