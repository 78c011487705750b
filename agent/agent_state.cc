#include "agent/agent_state.h"

#include <cstdio>
#include <cstdlib>

namespace tovik::agent {

uint64_t LiveJobs::add(platform::Job job) {
  std::lock_guard guard(mutex_);
  const uint64_t id = ++next_;
  jobs_.emplace(id, std::move(job));
  return id;
}

void LiveJobs::close(uint64_t id) {
  platform::Job job;
  {
    std::lock_guard guard(mutex_);
    auto it = jobs_.find(id);
    if (it == jobs_.end()) return;
    job = std::move(it->second);
    jobs_.erase(it);
    ++closing_;
  }
  job.close();  // waits for the tool's end, outside the lock
  std::lock_guard guard(mutex_);
  --closing_;
  closed_.notify_all();
}

void LiveJobs::close_all() {
  std::map<uint64_t, platform::Job> jobs;
  {
    std::lock_guard guard(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs) job.close();
  // A job's close is bounded; this wait is bounded the same way.
  std::unique_lock lock(mutex_);
  closed_.wait_for(lock, std::chrono::seconds(30), [&] { return closing_ == 0; });
}

void AgentState::begin_ending() {
  std::lock_guard guard(exit_mutex_);
  ending_.store(true);
}

void AgentState::exit_unless_ending() {
  // Held while the process ends, so the agent cannot begin its own end
  // halfway through.
  std::lock_guard guard(exit_mutex_);
  if (ending_.load()) return;
  std::fflush(stderr);
  std::_Exit(0);
}

}  // namespace tovik::agent
