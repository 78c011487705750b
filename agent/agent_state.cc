#include "agent/agent_state.h"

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
  }
  job.close();  // waits for the tool's end, outside the lock
}

void LiveJobs::close_all() {
  std::map<uint64_t, platform::Job> jobs;
  {
    std::lock_guard guard(mutex_);
    jobs.swap(jobs_);
  }
  for (auto& [id, job] : jobs) job.close();
}

}  // namespace tovik::agent
