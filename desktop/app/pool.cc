/*
 * Runs posted jobs on a fixed set of threads that share one queue, guarded by a mutex and
 * signalled by a condition variable. Jobs start in posting order, and the destructor joins only
 * after the queue is drained.
 */
#include "desktop/app/pool.h"

namespace tovik::desktop {

WorkerPool::WorkerPool(size_t threads) {
  // With no thread at all, a posted job would never run and run_blocking would wait forever.
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i) threads_.emplace_back([this] { run(); });
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
}

void WorkerPool::run() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
      // Tests the queue, not stopping_, so jobs still queued at shutdown are run before the thread
      // leaves.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (...) {
      // A job reports its own failures; one that throws must not take the
      // pool down with it.
    }
  }
}

Error failure_of(std::exception_ptr failure) {
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const std::exception& e) {
    return Error(std::string("task failed: ") + e.what());
  } catch (...) {
    return Error("task failed");
  }
}

}  // namespace tovik::desktop
