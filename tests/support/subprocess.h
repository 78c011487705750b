// A helper program started by a test, ended by its own id.
//
// The child dies with the test process (PR_SET_PDEATHSIG), so a crashed test
// leaves nothing behind; the destructor ends a child that still runs
// (SIGTERM, then SIGKILL) and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/fd.h"

namespace tovik::test {

class Subprocess {
 public:
  struct Options {
    // Added to (or replacing in) this process's environment.
    std::map<std::string, std::string> env;
    bool pipe_stdin = false;
    bool pipe_stdout = false;
    // Standard error goes here; empty: inherited.
    std::filesystem::path stderr_file;
    // When set, the write end of a pipe is passed to the child as this
    // descriptor number and the read end is kept (see `read_fd_line`).
    std::optional<int> report_fd;
  };

  Subprocess() = default;
  ~Subprocess();
  Subprocess(Subprocess&& other) noexcept;
  Subprocess& operator=(Subprocess&& other) noexcept;
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  // Fails when the program cannot be executed.
  static Result<Subprocess> start(const std::vector<std::string>& argv, Options options);

  pid_t pid() const { return pid_; }

  // One line (without its line feed) from the child's standard output or its
  // report descriptor; none at the end of the output or after `timeout`.
  std::optional<std::string> read_stdout_line(std::chrono::milliseconds timeout);
  std::optional<std::string> read_report_line(std::chrono::milliseconds timeout);

  // Closing the child's standard input is how helpers are told to finish.
  void close_stdin();

  // The exit code (-signal when killed), none while it still runs after
  // `timeout`.
  std::optional<int> wait(std::chrono::milliseconds timeout);
  // SIGTERM, then SIGKILL after `grace`; reaps the child.
  void terminate(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  static std::optional<std::string> read_line(const platform::Fd& fd, std::string& buffer,
                                              std::chrono::milliseconds timeout);

  pid_t pid_ = -1;
  std::optional<int> exit_code_;
  platform::Fd stdin_fd_;
  platform::Fd stdout_fd_;
  platform::Fd report_fd_;
  std::string stdout_buffer_;
  std::string report_buffer_;
};

}  // namespace tovik::test
