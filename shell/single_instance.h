// One desktop program per user. The first start holds a lock and serves a
// pipe; a later start finds the lock taken, sends its command line and
// working folder as one line on the pipe and ends, and the first brings
// its window forward.
//
// Windows: a named mutex and a named pipe of the session.
// POSIX: flock() on "<runtime>/TovikPellacor.Desktop.Instance" and the
// socket "<runtime>/TovikPellacor.Desktop", which only this user can reach
// (see platform/pipe.h). The lock is taken before the socket is served, so
// a socket file found there belongs to a program that is gone and may be
// replaced. A start that finds the lock taken but nobody listening yet (the
// first is still starting, or just ended) tries again for two seconds,
// taking the lock itself should it come free.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "platform/instance_lock.h"
#include "platform/pipe.h"

namespace tovik::shell {

inline constexpr std::string_view kDesktopInstanceMutex = "Local\\TovikPellacor.Desktop.Instance";
inline constexpr std::string_view kDesktopPipeName = "\\\\.\\pipe\\TovikPellacor.Desktop";

class SingleInstance {
 public:
  using Activation = std::function<void(std::vector<std::string> args, std::string working_dir)>;

  // The first start: the lock is held and the pipe listens from now on
  // (calls wait until `serve`). None: another start holds the lock and has
  // been told of this one.
  static Result<std::unique_ptr<SingleInstance>> claim(const std::vector<std::string>& args);

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Answers later starts from now on: each one's line reaches `activate` on
  // the window's thread. Call once.
  Status serve(Activation activate);

 private:
  SingleInstance(platform::InstanceLock lock, platform::PipeListener listener)
      : lock_(std::move(lock)), listener_(std::move(listener)) {}
  void accept_loop();

  platform::InstanceLock lock_;
  platform::PipeListener listener_;
  Activation activate_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The line a later start sends: {"args":[...],"cwd":"..."}.
std::string second_start_line(const std::vector<std::string>& args, std::string_view working_dir);

}  // namespace tovik::shell
