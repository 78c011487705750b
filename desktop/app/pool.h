// Fixed pools of worker threads: one runs the commands, a second the
// blocking work they hand off (installs, waits, file walks), so a command
// that waits for blocking work never occupies the thread that would do it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace tovik::desktop {

class WorkerPool {
 public:
  explicit WorkerPool(size_t threads);
  // Runs every job already posted, then joins the threads.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  void post(std::function<void()> job);

 private:
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The text of an exception that escaped a piece of work.
Error failure_of(std::exception_ptr failure);

// Runs `work` on the pool and waits for its result. An exception thrown by
// the work comes back as the error of the call instead of ending the program.
template <class F>
auto run_blocking(WorkerPool& pool, F work) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  auto task = std::make_shared<std::packaged_task<R()>>(std::move(work));
  std::future<R> done = task->get_future();
  pool.post([task] { (*task)(); });
  try {
    return done.get();
  } catch (...) {
    return failure_of(std::current_exception());
  }
}

}  // namespace tovik::desktop
