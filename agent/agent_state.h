// The agent's one shared state: the control server on the main thread and
// every tool session thread cooperate through it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "agent/queued_diagnostic.h"
#include "platform/process.h"

namespace tovik::agent {

// One tool the agent knows to be running.
struct RunningTool {
  uint32_t pid = 0;
  bool development = false;
  // Set from the tool's hello; absent until then.
  std::optional<std::string> activation_pipe;
  // Set by the hello and by every accepted line of the tool's session.
  std::optional<std::chrono::steady_clock::time_point> last_heartbeat;
};

// The diagnostics queue, shared by the sessions and the uploader.
struct AgentQueue {
  std::filesystem::path path;  // agent-queue.json
  std::mutex mutex;
  std::vector<QueuedDiagnostic> records;  // in the order they were queued
};

// The jobs of live tool sessions. A session closes its own job when it
// ends; the agent closes those left before it exits, since on POSIX nothing
// does that for it.
class LiveJobs {
 public:
  uint64_t add(platform::Job job);
  // Kills what runs in the job; nothing when it was closed already.
  void close(uint64_t id);
  // Closes every job left, and returns once the closes that sessions began
  // are over too: the agent exits right after, and a close cut short would
  // leave the tool's cgroup behind.
  void close_all();

 private:
  std::mutex mutex_;
  std::condition_variable closed_;
  std::map<uint64_t, platform::Job> jobs_;
  int closing_ = 0;  // closes under way outside the lock
  uint64_t next_ = 0;
};

struct AgentState {
  std::string server;  // base address without trailing "/"
  std::shared_ptr<AgentQueue> queue;
  // Tool sessions from launch until the session thread ends. Sequentially
  // consistent with `ui_closed`: the ui_closed request sets the flag and then
  // reads the count, a session decrements the count and then reads the flag,
  // so whichever acts last sees the other and the agent never stays behind.
  std::atomic<uint64_t> live_sessions{0};
  std::atomic<bool> ui_closed{false};

  // Neither this lock nor the queue's is held across pipe input or output,
  // a process wait or a sleep, and no path holds both.
  std::mutex running_tools_mutex;
  std::unordered_map<std::string, RunningTool> running_tools;  // key: module id

  LiveJobs jobs;

  // The agent's own end (shutdown, a fatal error, a ui_closed without live
  // sessions): from then on no session ends the process, and sessions that
  // the end of the agent itself brings down report no failure.
  void begin_ending();
  bool ending() const { return ending_.load(); }
  // For the last session to end after ui_closed: exits with code 0, unless
  // the agent is ending already, whose own result then stands.
  void exit_unless_ending();

 private:
  std::mutex exit_mutex_;  // held by whoever decides how the process ends
  std::atomic<bool> ending_{false};
};

}  // namespace tovik::agent
